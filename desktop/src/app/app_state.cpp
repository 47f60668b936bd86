/*
 * Guards the driver state and its message with one mutex, so a reader gets both from the same
 * update, and builds the front end's status from that pair, the version and the relay's own
 * status.
 */
#include "app/app_state.hpp"

namespace desktop {

std::string_view platform_name() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

void AppState::set_driver(CameraDriver driver, std::optional<std::string> message) {
  std::lock_guard lock(driver_lock_);
  driver_ = driver;
  driver_message_ = std::move(message);
}

std::pair<CameraDriver, std::optional<std::string>> AppState::driver() const {
  std::lock_guard lock(driver_lock_);
  return {driver_, driver_message_};
}

DesktopStatus AppState::snapshot() const {
  auto [driver, message] = this->driver();
  return DesktopStatus{std::string(platform_name()), app_version_, driver, std::move(message),
                       vcam_.status()};
}

}  // namespace desktop
