// The desktop shell's one shared record: the relay controller and the camera-driver state. One
// instance lives for the whole process; commands, the status forwarding and the exit path reach it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/desktop_status.hpp"
#include "vcam/relay/vcam.hpp"

namespace desktop {

// "linux" or "macos": the platform this binary runs on.
[[nodiscard]] std::string_view platform_name();

class AppState {
 public:
  AppState(vcam::Vcam vcam, std::string app_version)
      : vcam_(std::move(vcam)), app_version_(std::move(app_version)) {}

  // A copy controls the same relay.
  [[nodiscard]] const vcam::Vcam& vcam() const { return vcam_; }

  // Replaces the camera-driver pair (the driver step's `set_driver`).
  void set_driver(CameraDriver driver, std::optional<std::string> message);
  [[nodiscard]] std::pair<CameraDriver, std::optional<std::string>> driver() const;

  // A consistent copy of what the front end is told: the driver pair is copied under its lock,
  // which is released before the relay status is read.
  [[nodiscard]] DesktopStatus snapshot() const;

 private:
  vcam::Vcam vcam_;
  std::string app_version_;
  mutable std::mutex driver_lock_;
  CameraDriver driver_ = CameraDriver::Unknown;
  std::optional<std::string> driver_message_;
};

}  // namespace desktop
