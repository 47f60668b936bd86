/*
 * Tells how a program is made to see the camera and edits its command line to match. `target_of`
 * looks through `env` and `flatpak run` to the name that decides, `known_app` looks that name up
 * in the table, and `kind_of` falls back to the files beside the binary. `with_feature` uses
 * `target_of` again to find where a new switch goes. `profile_of` gives the folder whose lock
 * `running_instance` reads. The table is constant, so the pointers handed out stay valid while the
 * program runs.
 */
#include "with_camera/call_apps.hpp"

#include <unistd.h>

#include <array>
#include <csignal>

namespace desktop::with_camera {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FEATURES_SWITCH = "--enable-features=";

// One app may have several rows, one for each binary name. Rows that share a display name must
// agree in kind, because the camera check finds an app's kind through the first row with its name.
const std::vector<CallApp> APPS{
    {"chromium", "Chromium", Kind::ChromiumFeature, "chromium"},
    {"chromium-browser", "Chromium", Kind::ChromiumFeature, "chromium"},
    {"google-chrome", "Google Chrome", Kind::ChromiumFeature, "google-chrome"},
    {"google-chrome-stable", "Google Chrome", Kind::ChromiumFeature, "google-chrome"},
    {"brave-browser", "Brave", Kind::ChromiumFeature, "BraveSoftware/Brave-Browser"},
    {"brave", "Brave", Kind::ChromiumFeature, "BraveSoftware/Brave-Browser"},
    {"microsoft-edge", "Microsoft Edge", Kind::ChromiumFeature, "microsoft-edge"},
    {"microsoft-edge-stable", "Microsoft Edge", Kind::ChromiumFeature, "microsoft-edge"},
    {"vivaldi", "Vivaldi", Kind::ChromiumFeature, "vivaldi"},
    {"vivaldi-stable", "Vivaldi", Kind::ChromiumFeature, "vivaldi"},
    {"signal-desktop", "Signal", Kind::ChromiumFeature, "Signal"},
    {"slack", "Slack", Kind::ChromiumFeature, "Slack"},
    {"teams-for-linux", "Teams for Linux", Kind::ChromiumFeature, "teams-for-linux"},
    {"element-desktop", "Element", Kind::ChromiumFeature, "Element"},
    {"skypeforlinux", "Skype", Kind::ChromiumFeature, "skypeforlinux"},
    {"zoom", "Zoom", Kind::V4l2, ""},
    {"discord", "Discord", Kind::V4l2, ""},
    {"firefox", "Firefox", Kind::Firefox, ""},
    {"firefox-esr", "Firefox", Kind::Firefox, ""},
};

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

const CallApp* known_app(std::string_view program) {
  const auto name = fs::path(program).filename().string();
  for (const auto& app : APPS) {
    if (app.program == name) return &app;
  }
  return nullptr;
}

const std::vector<CallApp>& known_apps() {
  return APPS;
}

Kind kind_of(const fs::path& program) {
  if (const auto* app = known_app(program.string())) return app->kind;
  std::error_code error;
  // Follows links, so that a launcher link in a bin folder leads to the folder the app is
  // installed in, where its resources lie. A path that cannot be resolved counts as V4L2.
  const auto real = fs::canonical(program, error);
  if (error) return Kind::V4l2;
  const auto dir = real.parent_path();
  if (present(dir / "resources/app.asar") || present(dir / "resources/app")) {
    return Kind::ChromiumFeature;
  }
  if (present(dir / "chrome_100_percent.pak") || present(dir / "resources.pak")) {
    return Kind::ChromiumFeature;
  }
  return Kind::V4l2;
}

std::vector<std::string> with_feature(std::vector<std::string> argv, std::string_view feature) {
  for (auto it = argv.rbegin(); it != argv.rend(); ++it) {
    if (!it->starts_with(FEATURES_SWITCH)) continue;
    const auto list = it->substr(FEATURES_SWITCH.size());
    std::size_t at = 0;
    bool there = false;
    // Compares whole items, so a feature whose name merely contains this one does not count. For
    // "A,B" the items start at 0 and 2, then `at` becomes 4, past the length of 3, and the loop
    // ends.
    while (at <= list.size()) {
      const auto comma = std::min(list.find(',', at), list.size());
      if (std::string_view(list).substr(at, comma - at) == feature) there = true;
      at = comma + 1;
    }
    if (!there) *it += (list.empty() ? "" : ",") + std::string(feature);
    return argv;
  }
  // After the program, or after the app id that `flatpak run` starts.
  std::size_t at = 1;
  const auto target = target_of(argv);
  if (!target.flatpak_id.empty()) {
    // For `flatpak run org.chromium.Chromium` the id is at index 2, so the switch goes in at 3.
    // Placed before the id, it would be read as an option of `flatpak run`.
    for (std::size_t i = 0; i < argv.size(); ++i) {
      if (argv[i] == target.flatpak_id) at = i + 1;
    }
  }
  argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(std::min(at, argv.size())),
              std::string(FEATURES_SWITCH) + std::string(feature));
  return argv;
}

Target target_of(const std::vector<std::string>& argv) {
  Target target;
  std::size_t i = 0;
  if (i < argv.size() && fs::path(argv[i]).filename() == "env") {
    // In `env -u FOO BAR=1 prog` the loop skips "-u" together with its value, then "BAR=1", and
    // stops with `i` at "prog".
    for (++i;
         i < argv.size() && (argv[i].starts_with('-') || argv[i].find('=') != std::string::npos);
         ++i) {
      // Its options that take a value of their own.
      if ((argv[i] == "-u" || argv[i] == "--unset" || argv[i] == "-C" || argv[i] == "--chdir") &&
          i + 1 < argv.size()) {
        ++i;
      }
    }
  }
  if (i >= argv.size()) return target;
  target.program = argv[i];
  target.snap = argv[i].starts_with("/snap/bin/");
  if (fs::path(argv[i]).filename() == "flatpak" && i + 1 < argv.size() && argv[i + 1] == "run") {
    std::string command;
    for (auto j = i + 2; j < argv.size(); ++j) {
      if (argv[j].starts_with("--command=")) command = argv[j].substr(10);
      if (argv[j].starts_with('-')) continue;
      target.flatpak_id = argv[j];
      break;
    }
    // The app id's last part names the program when no command is given.
    const auto id = target.flatpak_id;
    // "org.chromium.Chromium" gives "Chromium", in lower case below to match the table. An id
    // without a dot is taken whole, since `npos + 1` wraps to 0.
    target.program = !command.empty() ? command : id.substr(id.rfind('.') + 1);
    for (auto& c : target.program) c = static_cast<char>(std::tolower(c));
  }
  return target;
}

std::optional<int> running_instance(const fs::path& profile) {
  std::error_code error;
  const auto link = fs::read_symlink(profile / "SingletonLock", error);
  if (error) return std::nullopt;
  const auto text = link.string();
  // Host names may contain dashes, so the last one separates: "my-pc-1234" is host "my-pc" and
  // process 1234.
  const auto dash = text.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  std::array<char, 256> host{};
  // One byte less than the array holds, so the zero at its end survives a name that fills the
  // rest.
  if (::gethostname(host.data(), host.size() - 1) != 0) return std::nullopt;
  if (text.substr(0, dash) != host.data()) return std::nullopt;
  int pid = 0;
  try {
    pid = std::stoi(text.substr(dash + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Signal 0 only asks whether the process exists, and EPERM means it does but belongs to another
  // user. Zero and negative numbers are refused first, because `kill` takes them for process
  // groups.
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return std::nullopt;
  return pid;
}

fs::path profile_of(const CallApp& app, const std::vector<std::string>& argv,
                    const fs::path& config_home) {
  constexpr std::string_view USER_DATA = "--user-data-dir=";
  // Read from the end, so the last switch given wins.
  for (auto it = argv.rbegin(); it != argv.rend(); ++it) {
    if (it->starts_with(USER_DATA)) return it->substr(USER_DATA.size());
  }
  if (app.profile.empty()) return {};
  return config_home / app.profile;
}

}  // namespace desktop::with_camera
