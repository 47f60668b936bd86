/*
 * Pins the JSON text that the page receives for a desktop status, and the names of the driver
 * states. The expected strings are compared whole, so a renamed, reordered or dropped member fails
 * here. Text that is not UTF-8 is tried both through the plain dump and through the project's own
 * text function.
 */
#include "app/desktop_status.hpp"

#include <gtest/gtest.h>

#include "vcam/json/text.hpp"

namespace desktop {
namespace {

TEST(DesktopStatus, SerialisesEveryMemberInOrder) {
  DesktopStatus fresh{"linux", "1.0.2", CameraDriver::Unknown, std::nullopt,
                      vcam::VcamStatus::idle()};
  // A missing driver message is written as null, not left out; an idle camera has a state and
  // nothing more.
  EXPECT_EQ(
      fresh.to_json().dump(),
      R"({"platform":"linux","appVersion":"1.0.2","driver":"unknown","driverMessage":null,"vcam":{"state":"idle"}})");
  DesktopStatus approval{
      "macos", "1.0.2", CameraDriver::NeedsApproval,
      "Click Open System Settings, then under Camera Extensions turn on Vantorel.",
      vcam::VcamStatus::streaming(1920, 1080)};
  EXPECT_EQ(
      approval.to_json().dump(),
      R"({"platform":"macos","appVersion":"1.0.2","driver":"needs_approval","driverMessage":"Click Open System Settings, then under Camera Extensions turn on Vantorel.","vcam":{"state":"streaming","source_width":1920,"source_height":1080}})");
}

// A message can carry a path from the system, which need not be UTF-8; the status must still
// reach the page, with the bad bytes replaced.
TEST(DesktopStatus, TextWithBytesThatAreNotUtf8IsReplacedNotThrown) {
  const std::string bad_path = "/home/u/Downloads/Vantorel\xff\xfe.app";
  DesktopStatus status{"linux", "1.0.2", CameraDriver::Failed, "Cannot read " + bad_path,
                       vcam::VcamStatus::error("Cannot open " + bad_path)};
  // Shows why the other function is needed: nlohmann's default dump throws on invalid UTF-8.
  EXPECT_THROW((void)status.to_json().dump(), nlohmann::json::type_error);
  // Neither 0xff nor 0xfe can occur in UTF-8, so each is replaced by a U+FFFD of its own.
  const std::string replaced = "/home/u/Downloads/Vantorel\uFFFD\uFFFD.app";
  EXPECT_EQ(
      vcam::json::text(status.to_json()),
      R"({"platform":"linux","appVersion":"1.0.2","driver":"failed","driverMessage":"Cannot read )" +
          replaced + R"(","vcam":{"state":"error","message":"Cannot open )" + replaced + R"("}})");
}

TEST(DesktopStatus, NamesEveryDriverState) {
  // Written out by hand: the loop cannot notice a new driver state that has no row here.
  const std::tuple<CameraDriver, const char*, const char*> cases[] = {
      {CameraDriver::Unknown, "unknown", "Unknown"},
      {CameraDriver::Ready, "ready", "Ready"},
      {CameraDriver::NeedsApproval, "needs_approval", "NeedsApproval"},
      {CameraDriver::NeedsReboot, "needs_reboot", "NeedsReboot"},
      {CameraDriver::MoveToApplications, "move_to_applications", "MoveToApplications"},
      {CameraDriver::Failed, "failed", "Failed"},
      {CameraDriver::Unsupported, "unsupported", "Unsupported"},
  };
  for (const auto& [driver, json, display] : cases) {
    EXPECT_EQ(json_name(driver), json);
    EXPECT_EQ(display_name(driver), display);
  }
}

}  // namespace
}  // namespace desktop
