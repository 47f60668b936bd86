/*
 * Builds, from a user id and a program path, an AppArmor profile and the commands that install it
 * or take it back, and reads from the kernel's files whether it is needed. Nothing here runs a
 * command or writes a file: the caller gets an argument list to run or text to show. The uid ties
 * the parts together, because the profile's path, its text and the script's first argument all
 * take their name from profile_name. The readers treat a file they cannot open as empty, so
 * absence reads as "no".
 */
#include "web_sandbox/apparmor.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace desktop::web_sandbox {

namespace fs = std::filesystem;

namespace {

// A missing, unreadable or empty file gives an empty string, which equals neither "Y" nor "1", so
// read_apparmor reports such a setting as off.
std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Writes the profile next to its place, loads it, and only then puts it in place; a profile the
// parser refuses is removed again. $1 is the profile's name, $2 its text.
constexpr char INSTALL_SCRIPT[] =
    "set -u\n"
    "case $1 in io.vantorel.desktop-[0-9]*) ;; *) echo \"not a Vantorel profile: $1\" >&2; exit "
    "2;; "
    "esac\n"
    "case $1 in *[!a-z0-9.-]*) echo \"not a Vantorel profile: $1\" >&2; exit 2;; esac\n"
    "umask 022\n"
    "f=/etc/apparmor.d/$1\n"
    "printf '%s' \"$2\" > \"$f.new\" || exit 1\n"
    "if ! apparmor_parser -r \"$f.new\"; then rm -f \"$f.new\"; exit 1; fi\n"
    "mv \"$f.new\" \"$f\"\n";

// Polkit authentication agents, by program name: the desktops' own and the stand-alone ones that
// sway, xfce and others start.
constexpr std::array<std::string_view, 17> AGENTS{
    "gnome-shell",
    "cinnamon",
    "polkit-gnome-authentication-agent-1",
    "polkit-kde-authentication-agent-1",
    "polkit-mate-authentication-agent-1",
    "polkit-efl-authentication-agent-1",
    "mate-polkit",
    "lxpolkit",
    "lxqt-policykit-agent",
    "xfce-polkit",
    "xfce4-polkit",
    "hyprpolkitagent",
    "budgie-polkit-dialog",
    "pantheon-agent-polkit",
    "io.elementary.desktop.agent-polkit",
    "polkit-dumb-agent",
    "soteria",
};

}  // namespace

AppArmor read_apparmor(const fs::path& root) {
  AppArmor state;
  state.up = first_line(root / "sys/module/apparmor/parameters/enabled") == "Y" &&
             fs::exists(root / "sys/kernel/security/apparmor");
  state.restricts_userns =
      first_line(root / "proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1";
  return state;
}

// The result must keep to what INSTALL_SCRIPT accepts: the fixed prefix followed by a digit, and
// nothing outside a-z, 0-9, dot and dash. Any other shape makes the script exit with 2 before it
// writes.
std::string profile_name(uid_t uid) {
  return "io.vantorel.desktop-" + std::to_string(uid);
}

fs::path profile_path(uid_t uid, const fs::path& root) {
  return root / "etc/apparmor.d" / profile_name(uid);
}

vcam::Expected<std::string> profile_text(const fs::path& program, uid_t uid) {
  const auto path = program.string();
  if (!program.is_absolute()) return vcam::fail("the program's path is not absolute: " + path);
  for (const char c : path) {
    // Tests bytes against ASCII ranges, independent of the locale. A UTF-8 "é" is two bytes
    // outside them, so such a path is refused, as is one with a double quote, which would end the
    // quoted path in the profile.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("/._-+@~, ").find(c) != std::string_view::npos;
    if (!plain) {
      return vcam::fail("an AppArmor profile cannot name the path " + path +
                        " as it is; move Vantorel to a folder whose name has only letters, digits "
                        "and . _ - + @ ~ , or spaces");
    }
  }
  const auto name = profile_name(uid);
  // The path stands in double quotes so that the spaces and commas allowed above stay part of it.
  // profile_names later looks for this same quoted form on a line that starts with "profile ", so
  // the two must change together.
  return "# Lets Vantorel's web view use its sandbox (user namespaces) for user " +
         std::to_string(uid) +
         ". Written with the user's approval by vantorel-desktop --allow-sandbox;\n"
         "# remove this file and run apparmor_parser -R on it to take the grant back.\n"
         "abi <abi/4.0>,\n"
         "include <tunables/global>\n\n"
         "profile " +
         name + " \"" + path +
         "\" flags=(unconfined) {\n"
         "  userns,\n\n"
         "  include if exists <local/" +
         name +
         ">\n"
         "}\n";
}

bool profile_names(const fs::path& path, const fs::path& program) {
  std::ifstream in(path);
  // The quotes belong to the search: without them, a profile for /opt/app2 would also match the
  // program /opt/app.
  const std::string wanted = "\"" + program.string() + "\"";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("profile ") && line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

vcam::process::Argv install_command(uid_t uid, const std::string& text) {
  // With sh -c, the first argument after the script becomes $0. The extra "sh" fills that place,
  // so the name arrives as $1 and the text as $2.
  return {"pkexec", "/bin/sh", "-c", INSTALL_SCRIPT, "sh", profile_name(uid), text};
}

std::string manual_commands(const fs::path& program, uid_t uid) {
  const auto file = profile_path(uid).string();
  // The program prints its profile as the ordinary user; only tee and the parser run as root. A
  // plain redirect to the file would be opened by the user's own shell and be denied.
  return "'" + program.string() + "' --apparmor-profile | sudo tee " + file +
         " >/dev/null && sudo apparmor_parser -r " + file;
}

std::string undo_commands(uid_t uid) {
  const auto file = profile_path(uid).string();
  // The parser reads the file to learn which profile to unload, so the file goes last, and only
  // when unloading succeeded.
  return "sudo apparmor_parser -R " + file + " && sudo rm " + file;
}

bool polkit_agent_running(uid_t uid, const fs::path& proc) {
  std::error_code error;
  // Errors end the walk instead of throwing, and an unreadable folder gives false. A process that
  // exits during the walk leaves its files unreadable, so it simply does not match.
  for (fs::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
    const auto pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(it->path() / "status");
    bool mine = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Uid:")) {
        // The line lists the real, effective, saved and file-system ids in that order; reading one
        // number takes the real one, and the stream skips the tab before it.
        std::istringstream ids(line.substr(4));
        uid_t real = 0;
        mine = (ids >> real) && real == uid;
        break;
      }
    }
    if (!mine) continue;
    // Arguments in cmdline are separated by NUL, so this reads argv[0] alone. The kernel's short
    // process name would not do: it is cut to 15 characters, and several names in AGENTS are
    // longer.
    std::ifstream cmdline(it->path() / "cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    const auto name = fs::path(argv0).filename().string();
    for (const auto agent : AGENTS) {
      if (name == agent) return true;
    }
  }
  return false;
}

fs::path find_pkexec() {
  return vcam::process::find_on_path("pkexec");
}

}  // namespace desktop::web_sandbox
