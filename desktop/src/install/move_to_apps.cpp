#include "install/move_to_apps.hpp"

#include <unistd.h>

#include <system_error>

#include "app/log_targets.hpp"
#include "install/bundle_swap.hpp"
#include "vcam/log/log.hpp"

namespace desktop::install {
namespace fs = std::filesystem;

namespace {

auto log() {
  return vcam::log::get(log_target::MOVE_TO_APPS);
}

// Whether `path` lies below `folder` (component by component, so "/Applications2" is not below
// "/Applications").
bool is_below(const fs::path& path, const fs::path& folder) {
  auto p = path.lexically_normal(), f = folder.lexically_normal();
  auto pi = p.begin(), fi = f.begin();
  for (; fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end();
}

// A sibling of `destination` in its folder, hidden and unique to this process.
fs::path sibling(const fs::path& destination, const char* what) {
  return destination.parent_path() /
         ("." + destination.filename().string() + "." + what + "-" + std::to_string(getpid()));
}

std::string display(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// Copies `running` over `destination` through a complete copy in a sibling folder.
vcam::Expected<> install_copy(const System& system, const fs::path& running,
                              const fs::path& destination) {
  std::error_code error;
  fs::create_directories(destination.parent_path(), error);
  if (error) return vcam::fail(display(error));
  const auto partial = sibling(destination, "partial");
  fs::remove_all(partial, error);
  if (auto copied = system.copy_bundle(running, partial); !copied) {
    fs::remove_all(partial, error);
    return copied;
  }
  const auto previous = sibling(destination, "previous");
  fs::remove_all(previous, error);
  if (auto swapped = swap_bundle(partial, destination, previous)) {
    fs::remove_all(partial, error);
    return vcam::fail(display(swapped));
  }
  fs::remove_all(previous, error);  // the new copy is in place either way
  return {};
}

}  // namespace

bool in_applications(const System& system) {
  auto exe = system.executable();
  if (!exe) return false;
  // The running executable's path has its links resolved (/proc/self/exe) while the install folder
  // may be reached through one (a linked home folder): compare where both really are, or the
  // installed copy would take itself for a download and move again, forever.
  const auto real = [](const fs::path& path) {
    std::error_code error;
    auto resolved = fs::weakly_canonical(path, error);
    return error ? path : resolved;
  };
  return is_below(real(*exe), real(system.install_folder()));
}

std::optional<fs::path> running_bundle(const System& system) {
  auto exe = system.executable();
  if (!exe) return std::nullopt;
  auto macos = exe->parent_path(), contents = macos.parent_path(), bundle = contents.parent_path();
  std::error_code error;
  for (const auto& level : {macos, contents, bundle}) {
    if (level.empty() || !fs::exists(level, error)) return std::nullopt;
  }
  if (bundle.extension() != ".app") return std::nullopt;
  return bundle;
}

std::optional<BundleVersion> version_of(const System& system, const fs::path& bundle) {
  auto text = system.bundle_version_text(bundle);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_bundle_version(*text);
}

MoveOutcome ensure_in_applications(const System& system) {
  if (in_applications(system)) return {};
  auto bundle = running_bundle(system);
  if (!bundle) return {};
  const auto destination = system.install_folder() / BUNDLE_NAME;

  std::error_code error;
  if (fs::symlink_status(destination, error).type() != fs::file_type::not_found && !error) {
    const auto installed = version_of(system, destination);
    const auto running = version_of(system, *bundle);
    if (installed && (!running || is_newer(*installed, *running))) {
      log()->info("newer copy in {}; opening it", system.install_folder().string());
      system.relaunch(destination, *bundle);
      return {MoveOutcome::Kind::Relaunching, {}};
    }
  }

  if (auto copied = install_copy(system, *bundle, destination); !copied) {
    log()->error("could not move to Applications: {}", copied.error().message);
    return {MoveOutcome::Kind::Failed, copied.error().message};
  }
  log()->info("moved to {}; relaunching", destination.string());
  system.relaunch(destination, *bundle);
  return {MoveOutcome::Kind::Relaunching, {}};
}

std::string manual_move_message(const std::string& reason) {
  return "Vantorel couldn't move itself to Applications (" + reason +
         ").\n\nDrag Vantorel into the Applications folder, then open it from there.";
}

void explain_manual_move(
    const System& system, const std::string& reason,
    const std::function<void(const std::string&, const std::string&)>& show_dialog) {
  auto bundle = running_bundle(system);
  if (!bundle) return;
  show_dialog(MANUAL_MOVE_TITLE, manual_move_message(reason));
  system.show_in_file_manager(*bundle);
}

}  // namespace desktop::install
