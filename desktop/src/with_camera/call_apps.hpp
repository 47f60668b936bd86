// The call apps we know, and how a program of any kind is made to see Vantorel Camera.
//
// - Browsers of the Chromium family and Electron apps that capture through Chromium look for
//   PipeWire cameras only with the `WebRtcPipeWireCamera` feature; the launcher adds it to what the
//   program enables already (one `--enable-features`, the user's own merged).
// - Programs that read `/dev/video*` (Zoom's and Discord's own clients, and anything we do not
//   know) run through PipeWire's V4L2 layer, aimed at the camera's node.
// - Firefox reads PipeWire cameras only with a preference of its own profile.
//
// The table decides first, by the program's name; a program it does not name is told by its own
// files: an Electron app carries `resources/app.asar` (or `resources/app/`) beside its binary, a
// Chromium build its `.pak` resources.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::with_camera {

enum class Kind { ChromiumFeature, V4l2, Firefox };

struct CallApp {
  std::string_view program;  // the binary's name
  std::string_view name;     // as people call it
  Kind kind;
  // Where it keeps its profile and single-instance lock, below the user's configuration folder
  // (empty: none we know).
  std::string_view profile;
};

// The table's row for a program of this name, if any.
[[nodiscard]] const CallApp* known_app(std::string_view program);
// Every row, for the check.
[[nodiscard]] const std::vector<CallApp>& known_apps();

// How `program` (a path, as found on PATH) is made to see the camera: the table's word, else its
// own files.
[[nodiscard]] Kind kind_of(const std::filesystem::path& program);

// `argv` with `feature` enabled: added to the last `--enable-features=` it has (the one Chromium
// reads), or as one new switch after the program (after the app id, for `flatpak run`).
[[nodiscard]] std::vector<std::string> with_feature(std::vector<std::string> argv,
                                                    std::string_view feature);

// The program a command line starts, seen through `flatpak run` (its app id's command) and
// `env NAME=value … PROGRAM`: "chromium" for `flatpak run … org.chromium.Chromium`.
struct Target {
  std::string program;     // what decides the kind: a binary name or path
  std::string flatpak_id;  // "org.chromium.Chromium" when it runs in a Flatpak
  bool snap = false;       // a program of /snap/bin
};
[[nodiscard]] Target target_of(const std::vector<std::string>& argv);

// Whether the program's single-instance lock (Chromium's and Electron's `SingletonLock`, a link
// to "<host>-<pid>") names a running process of this machine: then a new start only hands its
// command line to that one. `profile` is the folder of the lock.
[[nodiscard]] std::optional<int> running_instance(const std::filesystem::path& profile);

// The profile folder of `app` for this command line: a `--user-data-dir=` given wins.
[[nodiscard]] std::filesystem::path profile_of(const CallApp& app,
                                               const std::vector<std::string>& argv,
                                               const std::filesystem::path& config_home);

}  // namespace desktop::with_camera
