// What the front end is told about the desktop side: the camera-driver state and the whole
// `DesktopStatus` record, with their exact JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vcam/relay/status.hpp"

namespace desktop {

// Declared in this order; serialised in lower case with underscores.
enum class CameraDriver : std::uint8_t {
  Unknown,
  Ready,
  NeedsApproval,
  NeedsReboot,
  MoveToApplications,
  Failed,
  Unsupported,
};

[[nodiscard]] std::string_view json_name(CameraDriver driver);     // "needs_approval"
[[nodiscard]] std::string_view display_name(CameraDriver driver);  // "NeedsApproval", for log lines

struct DesktopStatus {
  std::string platform;  // "macos" or "linux": the platform the binary runs on
  std::string app_version;
  CameraDriver driver = CameraDriver::Unknown;
  std::optional<std::string> driver_message;
  vcam::VcamStatus vcam;

  // Exactly "platform", "appVersion", "driver", "driverMessage" (null when none), "vcam", in order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

}  // namespace desktop
