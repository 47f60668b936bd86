// `vantorel-desktop --with-camera PROGRAM [ARGUMENTS…]`: starts PROGRAM so that it sees Vantorel
// Camera, and `--camera-check`: which call apps see it, and what the system offers for it.
//
// PROGRAM is a name on PATH, a path, or a desktop entry id ("chromium.desktop"). The launcher
// opens no window and starts no second Vantorel; it replaces itself with PROGRAM (so it exits
// with PROGRAM's status), after making sure the camera is up: a camera that is installed but not
// running is started and waited for (10 s at most); a camera that is not installed, or does not
// come up, starts nothing, and neither does a missing V4L2 layer or a browser already running on
// the same profile (it would open the new window without the camera). Nothing ever falls back to
// the user's own camera: V4L2 programs see only Vantorel Camera in their namespace.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "vcam/expected.hpp"
#include "with_camera/call_apps.hpp"

namespace desktop::with_camera {

inline constexpr char PIPEWIRE_CAMERA_FEATURE[] = "WebRtcPipeWireCamera";
inline constexpr std::chrono::seconds CAMERA_WAIT{10};
// Firefox reads PipeWire cameras only with this preference of its profile. The launcher never
// changes the user's own profile: Firefox starts in a profile of Vantorel's own,
// `<data_home>/io.vantorel.desktop/firefox`, which has the preference (and none of the user's
// logins, bookmarks or extensions), as a new instance beside any Firefox already running.
inline constexpr char FIREFOX_CAMERA_PREF[] = "media.webrtc.camera.allow-pipewire";

// The profile's `user.js` made to turn the preference on: its other lines are kept.
[[nodiscard]] vcam::Expected<std::filesystem::path> prepare_firefox_profile(
    const std::filesystem::path& data_home);

// What the launcher asks of the system; `observe_system` makes the real one, tests their own.
struct System {
  std::filesystem::path daemon;  // the installed camera daemon (may be missing)
  std::filesystem::path config_home;
  std::filesystem::path data_home;
  std::vector<std::filesystem::path> application_dirs;
  // The camera's output node's serial while it is up.
  std::function<std::optional<std::string>()> camera_serial;
  // Starts the installed daemon; false, with the reason, when it could not.
  std::function<vcam::Expected<>()> start_daemon;
  // A program on PATH, or an empty path.
  std::function<std::filesystem::path(const std::string&)> find_program;
  std::function<bool()> user_namespaces;
  std::chrono::milliseconds camera_wait = CAMERA_WAIT;
};

[[nodiscard]] System observe_system(const std::filesystem::path& own_program);

struct Plan {
  std::vector<std::string> argv;   // argv[0] is looked up on PATH
  std::vector<std::string> env;    // NAME=value entries added to the environment
  std::vector<std::string> notes;  // what the user is told before the program starts
};

// What to run for `request` (PROGRAM and its arguments), or why nothing is started.
[[nodiscard]] vcam::Expected<Plan> plan_launch(const std::vector<std::string>& request,
                                               const System& system);

// Runs the plan in place of this process; returns only when it could not (127).
int with_camera_main(const std::vector<std::string>& request, const System& system,
                     std::ostream& err);

// `--camera-check`: 0 when the camera is up.
int camera_check_main(const System& system, std::ostream& out);

}  // namespace desktop::with_camera
