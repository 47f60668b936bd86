/*
 * Starts a program so that it sees Vantorel Camera, or reports what on this system would keep one
 * from seeing it. `plan_launch` resolves the request to a command line, finds its kind, refuses
 * what cannot work, brings the camera up and builds the arguments and environment.
 * `with_camera_main` prints the plan's notes and then replaces this process with the program.
 * `camera_check_main` starts nothing and judges the installed apps by the same table. Both reach
 * the system through `System`, apart from a few direct file checks.
 */
#include "with_camera/launcher.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <thread>

#include "vcam/process/programs.hpp"
#include "with_camera/desktop_entries.hpp"

namespace desktop::with_camera {

namespace fs = std::filesystem;

namespace {

constexpr char V4L2_PACKAGE[] = "pipewire-v4l2";

// The table's name where it has one, else the file name: "/opt/foo/bar" is shown as "bar".
std::string shown_name(const Target& target) {
  if (const auto* app = known_app(target.program)) return std::string(app->name);
  return fs::path(target.program).filename().string();
}

// The camera's serial, waiting for a daemon started now.
vcam::Expected<std::string> camera_up(const System& system, std::vector<std::string>& notes) {
  // A camera that is up already returns here, without a note and without a look at the daemon's
  // file.
  if (auto serial = system.camera_serial()) return *serial;
  std::error_code error;
  if (system.daemon.empty() || !fs::exists(system.daemon, error)) {
    return vcam::fail(
        "Vantorel Camera is not installed: start Vantorel once, so that it installs its camera, "
        "then try again. Nothing was started.");
  }
  if (auto started = system.start_daemon(); !started) {
    return vcam::fail("Vantorel Camera could not be started (" + started.error().message +
                      "). Nothing was started.");
  }
  // The steady clock keeps the wait the same length when the system's time is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + system.camera_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    // A daemon that has started may not have its camera node yet, so the serial is asked for about
    // every 100 ms until the deadline.
    if (auto serial = system.camera_serial()) {
      notes.push_back("Vantorel Camera was not running: it was started.");
      return *serial;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return vcam::fail(
      "Vantorel Camera did not come up within " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(system.camera_wait).count()) +
      " s. Nothing was started.");
}

// The request as a command line: a desktop entry's Exec, or the program as given.
vcam::Expected<std::vector<std::string>> command_of(const std::vector<std::string>& request,
                                                    const System& system) {
  const auto& program = request.front();
  const std::vector<std::string> args(request.begin() + 1, request.end());
  // Only a bare name is looked up as an entry id. "./x.desktop" has a slash and is taken as a
  // program's path.
  if (program.ends_with(".desktop") && program.find('/') == std::string::npos) {
    const auto entry = find_entry(program, system.application_dirs);
    if (!entry) return vcam::fail("there is no desktop entry " + program);
    return exec_argv(*entry, args);
  }
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) != 0) {
      return vcam::fail(program + " is not a program that can be run: " + std::strerror(errno));
    }
  } else if (system.find_program(program).empty()) {
    return vcam::fail("there is no program " + program + " on PATH");
  }
  // The request goes on as it was typed. Only its first word has been checked, so for `env A=1
  // prog` that is `env`, not `prog`.
  return request;
}

}  // namespace

vcam::Expected<Plan> plan_launch(const std::vector<std::string>& request, const System& system) {
  if (request.empty()) return vcam::fail("say which program to start: --with-camera PROGRAM");
  auto command = command_of(request, system);
  if (!command) return std::unexpected(command.error());
  const auto target = target_of(*command);
  const auto* app = known_app(target.program);
  const auto name = shown_name(target);
  // A Flatpak the table does not name keeps this kind, since its files are not looked at here, and
  // is refused below.
  Kind kind = Kind::V4l2;
  if (app != nullptr) {
    kind = app->kind;
  } else if (target.flatpak_id.empty()) {
    // `kind_of` needs a path to find the files beside the binary, so a bare name is looked up on
    // PATH first. If that finds nothing, the bare name is passed on.
    const auto found = target.program.find('/') != std::string::npos
                           ? fs::path(target.program)
                           : system.find_program(target.program);
    kind = kind_of(found.empty() ? fs::path(target.program) : found);
  }
  if (kind == Kind::Firefox && (!target.flatpak_id.empty() || target.snap)) {
    return vcam::fail(name + " runs in a " + (target.snap ? "snap" : "Flatpak") +
                      ", which cannot open a profile of Vantorel's: set " + FIREFOX_CAMERA_PREF +
                      " to true in its about:config instead. Nothing was started.");
  }
  if (kind == Kind::V4l2 && (!target.flatpak_id.empty() || target.snap)) {
    return vcam::fail(
        name + " runs in a " + (target.snap ? "snap" : "Flatpak") +
        ", whose sandbox PipeWire's V4L2 layer cannot enter. If it can use PipeWire cameras "
        "(the camera portal), pick \"Vantorel Camera\" there. Nothing was started.");
  }
  if (kind == Kind::ChromiumFeature && app != nullptr && target.flatpak_id.empty()) {
    const auto profile = profile_of(*app, *command, system.config_home);
    // An empty profile means that no lock folder is known. It must not reach `running_instance`,
    // which would then look for the lock in the current folder.
    if (const auto pid = profile.empty() ? std::nullopt : running_instance(profile)) {
      return vcam::fail(name + " is already running (process " + std::to_string(*pid) +
                        ") and would open the new window without Vantorel Camera: quit " + name +
                        " first, then start it again this way. Nothing was started.");
    }
  }

  Plan plan;
  // Comes after the refusals above because it may start the daemon and wait for it, which a
  // request that is refused anyway should not cause. Only the V4L2 branch uses the serial; the
  // other two need just a camera that is up.
  auto serial = camera_up(system, plan.notes);
  if (!serial) return std::unexpected(serial.error());
  if (kind == Kind::Firefox) {
    auto profile = prepare_firefox_profile(system.data_home);
    if (!profile) return std::unexpected(profile.error());
    plan.argv = std::move(*command);
    plan.argv.insert(plan.argv.begin() + 1, {"--new-instance", "--profile", profile->string()});
    plan.notes.push_back("starting " + name +
                         " in a profile of Vantorel's own, which reads PipeWire cameras (your "
                         "own profile, with your logins and bookmarks, is left as it is): pick "
                         "\"Vantorel Camera\" when a site asks for a camera.");
    return plan;
  }
  if (kind == Kind::ChromiumFeature) {
    // Merges with features the command line enables already: "--enable-features=A" gets this one
    // appended after a comma, and no second switch is added.
    plan.argv = with_feature(std::move(*command), PIPEWIRE_CAMERA_FEATURE);
    plan.notes.push_back("starting " + name + " with its PipeWire camera feature (" +
                         PIPEWIRE_CAMERA_FEATURE +
                         "): pick \"Vantorel Camera\" in its camera "
                         "settings.");
    return plan;
  }
  const auto layer = system.find_program("pw-v4l2");
  if (layer.empty()) {
    return vcam::fail(name +
                      " reads V4L2 devices, and PipeWire's V4L2 layer (pw-v4l2) is missing: "
                      "install the package " +
                      V4L2_PACKAGE + ". Nothing was started.");
  }
  // Aims the layer at this one node, so the program does not get whichever camera PipeWire would
  // choose.
  plan.env.push_back("PIPEWIRE_V4L2_TARGET=" + *serial);
  const auto bwrap = system.find_program("bwrap");
  // bubblewrap applies its mounts in order: the whole root first, then a fresh /dev over it, then
  // the single devices put back into that. With the root bound last, the user's own /dev would
  // show again. The `-try` forms pass over a source that does not exist, such as /dev/dri without
  // a graphics device.
  if (!bwrap.empty() && system.user_namespaces()) {
    // Its own /dev, with a character device at /dev/video0 for programs that look before they
    // open, and none of the user's cameras.
    plan.argv = {bwrap.string(),   "--dev-bind",     "/",          "/",
                 "--dev",          "/dev",           "--dev-bind", "/dev/null",
                 "/dev/video0",    "--dev-bind-try", "/dev/dri",   "/dev/dri",
                 "--dev-bind-try", "/dev/snd",       "/dev/snd",   "--dev-bind-try",
                 "/dev/shm",       "/dev/shm",       "--"};
    plan.notes.push_back("starting " + name +
                         " through PipeWire's V4L2 layer: its only camera is Vantorel Camera.");
  } else {
    plan.notes.push_back(
        "starting " + name + " through PipeWire's V4L2 layer alone: " +
        (bwrap.empty() ? std::string("bubblewrap is missing (package bubblewrap)")
                       : std::string("this system refuses user namespaces")) +
        ", so there is no device file at /dev/video0 for it, and a program that checks for one "
        "before it opens it finds no camera.");
  }
  // Both branches end alike. With bubblewrap the result is `bwrap … -- pw-v4l2 zoom`, where "--"
  // keeps the program's own options from being read as bubblewrap's; without it, `pw-v4l2 zoom`.
  plan.argv.push_back(layer.string());
  plan.argv.insert(plan.argv.end(), command->begin(), command->end());
  return plan;
}

vcam::Expected<fs::path> prepare_firefox_profile(const fs::path& data_home) {
  if (data_home.empty()) return vcam::fail("there is no home folder for Firefox's profile");
  const auto profile = data_home / "io.vantorel.desktop" / "firefox";
  std::error_code error;
  fs::create_directories(profile, error);
  if (error) return vcam::fail("could not make " + profile.string() + ": " + error.message());
  fs::permissions(profile, fs::perms::owner_all, fs::perm_options::replace, error);
  const auto user_js = profile / "user.js";
  // The closing quote belongs to the search text, so a preference whose name only begins like this
  // one is not matched. The value is left out, so a line that sets it to false is found too.
  const std::string pref = std::string("user_pref(\"") + FIREFOX_CAMERA_PREF + "\"";
  std::string kept;
  {
    // Keeps the other lines in their order. A first run has no file yet and keeps nothing.
    std::ifstream in(user_js);
    for (std::string line; std::getline(in, line);) {
      if (line.find(pref) == std::string::npos) kept += line + "\n";
    }
  }
  const auto fresh = profile / "user.js.new";
  {
    std::ofstream out(fresh, std::ios::trunc);
    // The preference is written once, as the last line, however many copies were there before, so
    // repeated starts do not make the file grow.
    out << kept << pref << ", true);\n";
    if (!out.flush()) return vcam::fail("could not write " + fresh.string());
  }
  // The new file lies in the same folder, so the rename replaces the old one in a single step and
  // Firefox does not read a half-written file.
  fs::rename(fresh, user_js, error);
  if (error) return vcam::fail("could not write " + user_js.string() + ": " + error.message());
  return profile;
}

int with_camera_main(const std::vector<std::string>& request, const System& system,
                     std::ostream& err) {
  auto plan = plan_launch(request, system);
  if (!plan) {
    err << "vantorel: " << plan.error().message << "\n";
    return 1;
  }
  for (const auto& note : plan->notes) err << "vantorel: " << note << "\n";
  // Has to come before `become`: output still in the buffer would be lost when the program takes
  // over this process.
  err.flush();
  // Reached beyond the call only when the program could not be started, so what `become` returns
  // is printed as an error. Shells use 127 for a command that was not found; a failed plan gives
  // 1.
  err << "vantorel: " << vcam::process::become(plan->argv, plan->env).message << "\n";
  return 127;
}

namespace {

// Backends of the desktop portal that declare the access dialog the camera portal asks, with the
// desktops they serve.
std::vector<std::string> access_backends() {
  std::vector<std::string> found;
  std::error_code error;
  // A missing folder sets the error and gives an empty list, which the check reports as no
  // backend.
  for (fs::directory_iterator it("/usr/share/xdg-desktop-portal/portals", error), end;
       !error && it != end; it.increment(error)) {
    std::ifstream in(it->path());
    std::string line, use_in;
    bool access = false;
    while (std::getline(in, line)) {
      if (line.starts_with("Interfaces=") &&
          line.find("org.freedesktop.impl.portal.Access") != std::string::npos) {
        access = true;
      }
      if (line.starts_with("UseIn=")) use_in = line.substr(6);
    }
    // Decided after the whole file is read, as `UseIn` may stand before or after `Interfaces`. A
    // file gtk.portal with "UseIn=gnome" becomes "gtk (for gnome)".
    if (access) {
      found.push_back(it->path().stem().string() + (use_in.empty() ? "" : " (for " + use_in + ")"));
    }
  }
  return found;
}

}  // namespace

int camera_check_main(const System& system, std::ostream& out) {
  const auto serial = system.camera_serial();
  std::error_code error;
  // Asked only for the wording: a camera that is up is reported as up, whether or not the daemon's
  // file is found.
  const bool installed = !system.daemon.empty() && fs::exists(system.daemon, error);
  out << "Vantorel Camera: "
      << (serial      ? "up (PipeWire node serial " + *serial + ")"
          : installed ? std::string("installed, not running (the launcher starts it)")
                      : std::string("not installed (start Vantorel once)"))
      << "\n";

  const bool layer = !system.find_program("pw-v4l2").empty();
  const bool bwrap = !system.find_program("bwrap").empty();
  const bool namespaces = system.user_namespaces();
  out << "PipeWire's V4L2 layer: "
      << (layer ? "there" : std::string("missing (install the package ") + V4L2_PACKAGE + ")")
      << "\nbubblewrap: "
      << (!bwrap       ? "missing (install the package bubblewrap)"
          : namespaces ? "there, and user namespaces work"
                       : "there, but this system refuses user namespaces: V4L2 programs run with "
                         "the layer alone")
      << "\n";
  const auto backends = access_backends();
  const bool portal = fs::exists("/usr/libexec/xdg-desktop-portal", error);
  out << "Camera portal: ";
  if (!portal) {
    out << "xdg-desktop-portal is not installed: browsers and sandboxed apps find no PipeWire "
           "camera\n";
  } else if (backends.empty()) {
    out << "no backend that can grant camera access (the gtk and wlr backends need GNOME's or "
           "KDE's beside them)\n";
  } else {
    out << "camera access granted through ";
    for (std::size_t i = 0; i < backends.size(); ++i) out << (i ? ", " : "") << backends[i];
    out << "\n";
  }

  // The call apps the desktop entries start, each once.
  std::map<std::string, std::string> apps;  // name → entry id
  for (const auto& entry : all_entries(system.application_dirs)) {
    // Expanded without arguments, as only the program's name matters here. Entries without a
    // usable `Exec` are passed over.
    auto command = exec_argv(entry, {});
    if (!command) continue;
    const auto target = target_of(*command);
    // `emplace` keeps the first entry for a name, so of two Chromium entries the one from the
    // earlier folder is listed. The map also sorts the list by name.
    if (const auto* app = known_app(target.program)) apps.emplace(app->name, entry.id);
  }
  out << "Call apps:" << (apps.empty() ? " none of those we know are installed\n" : "\n");
  for (const auto& [name, id] : apps) {
    // Does not return null here, because each name in the map was copied from a row of this same
    // table. The switch below relies on that.
    const auto* app = [&]() -> const CallApp* {
      for (const auto& known : known_apps()) {
        if (known.name == name) return &known;
      }
      return nullptr;
    }();
    out << "  " << name << " (" << id << "): ";
    switch (app->kind) {
      case Kind::ChromiumFeature:
        // Chromium asks the camera portal for PipeWire cameras.
        out << "as installed, no (its PipeWire camera feature is off); with the launcher, "
            << (portal && !backends.empty() ? "yes" : "once the camera portal can grant access")
            << ": vantorel-desktop --with-camera " << id << "\n";
        break;
      case Kind::V4l2:
        // Unlike the other two kinds, this answer does not depend on the camera portal, only on
        // the layer.
        out << "as installed, no (it reads /dev/video* only); with the launcher, "
            << (layer ? "yes, through PipeWire's V4L2 layer: vantorel-desktop --with-camera " + id
                      : std::string("not until pipewire-v4l2 is installed"))
            << "\n";
        break;
      case Kind::Firefox:
        out << "as installed, no (" << FIREFOX_CAMERA_PREF << " is off); with the launcher, "
            << (portal && !backends.empty() ? "yes" : "once the camera portal can grant access")
            << ", in a profile of Vantorel's own (without your logins): vantorel-desktop "
               "--with-camera "
            << id << "\n";
        break;
    }
  }
  // The exit code tells only whether the camera is up now. Missing packages or a missing portal
  // change the text but not the code.
  return serial ? 0 : 1;
}

}  // namespace desktop::with_camera
