// The launcher's view of this system: the user's PipeWire (the process's one session), the camera
// daemon of the bundle this program belongs to, PATH, and whether user namespaces work.
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <vantorel/camera_contract.hpp>

#include "install/desktop_entry.hpp"
#include "vcam/pipewire/activation.hpp"
#include "vcam/pipewire/session.hpp"
#include "vcam/process/programs.hpp"
#include "vcam/runtime/runtime.hpp"
#include "web_sandbox/probe.hpp"
#include "with_camera/desktop_entries.hpp"
#include "with_camera/launcher.hpp"
#include "with_camera/menu_entries.hpp"

namespace desktop::with_camera {

namespace fs = std::filesystem;
namespace cam = camera_contract;

namespace {

// PipeWire answers its first round within milliseconds; a PipeWire that does not answer counts
// as no camera.
constexpr std::chrono::seconds GRAPH_WAIT{3};

// Polls every 50 ms until the session knows its graph, for at most GRAPH_WAIT. Once it does, the
// answer is final: a camera that is absent gives nullopt at once, without using up the rest of the
// wait.
std::optional<std::string> camera_serial() {
  const auto deadline = std::chrono::steady_clock::now() + GRAPH_WAIT;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto session = vcam::pipewire_session();
    if (session && session->known()) {
      for (const auto& node : session->device(cam::DEVICE_UID)) {
        if (node.direction == cam::DIRECTION_OUTPUT && !node.serial.empty()) return node.serial;
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace

System observe_system(const fs::path& own_program) {
  System system;
  // The path is relative to the program's own directory: /opt/v/bin/app gives
  // /opt/v/bin/../Library/SystemExtensions/ followed by the bundle id. Nothing here checks that it
  // exists.
  system.daemon = own_program.parent_path() / "../Library/SystemExtensions" /
                  std::string(cam::EXTENSION_BUNDLE_ID);
  const char* home = std::getenv("HOME");
  system.config_home = install::config_home(home != nullptr ? home : "");
  system.data_home = install::data_home(home != nullptr ? home : "");
  system.application_dirs = application_dirs();
  system.camera_serial = camera_serial;
  // The lambda holds its own copy of the path, so it stays valid after this function returns, but
  // a later change to system.daemon does not reach it. Each call builds a runtime and blocks until
  // activation has finished.
  system.start_daemon = [daemon = system.daemon]() -> vcam::Expected<> {
    vcam::rt::Runtime runtime(1);
    const auto activation = runtime.block_on(vcam::activate_extension(daemon));
    // Any outcome other than Activated counts as failure and carries the activation's message to
    // the caller.
    if (activation.kind != vcam::Activation::Kind::Activated) return vcam::fail(activation.message);
    return {};
  };
  system.find_program = vcam::process::find_on_path;
  // The probe runs at each call, not while the System is being built.
  system.user_namespaces = [] {
    return web_sandbox::probe_user_namespace().outcome == web_sandbox::Probe::Available;
  };
  return system;
}

// An unset HOME is passed on as an empty path, because building a path from a null pointer is
// undefined.
MenuPlaces menu_places(const fs::path& launcher) {
  const char* home = std::getenv("HOME");
  const fs::path user = home != nullptr ? home : "";
  return {.launcher = launcher,
          .applications = install::data_home(user) / "applications",
          .config = install::config_home(user) / "io.vantorel.desktop",
          .dirs = application_dirs()};
}

}  // namespace desktop::with_camera
