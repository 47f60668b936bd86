/*
 * Takes both spellings of a driver state from one table indexed by the enumerator's value, and
 * writes the status record as JSON.
 */
#include "app/desktop_status.hpp"

namespace desktop {
namespace {

struct Names {
  std::string_view json, display;
};

// Rows must follow the order of CameraDriver: NeedsApproval has the value 2 and picks the third
// row.
constexpr Names NAMES[] = {
    {"unknown", "Unknown"},
    {"ready", "Ready"},
    {"needs_approval", "NeedsApproval"},
    {"needs_reboot", "NeedsReboot"},
    {"move_to_applications", "MoveToApplications"},
    {"failed", "Failed"},
    {"unsupported", "Unsupported"},
};

}  // namespace

std::string_view json_name(CameraDriver driver) {
  return NAMES[static_cast<int>(driver)].json;
}

std::string_view display_name(CameraDriver driver) {
  return NAMES[static_cast<int>(driver)].display;
}

nlohmann::ordered_json DesktopStatus::to_json() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // keys.
  nlohmann::ordered_json json;
  json["platform"] = platform;
  json["appVersion"] = app_version;
  json["driver"] = json_name(driver);
  json["driverMessage"] =
      driver_message ? nlohmann::ordered_json(*driver_message) : nlohmann::ordered_json(nullptr);
  json["vcam"] = vcam.to_json();
  return json;
}

}  // namespace desktop
