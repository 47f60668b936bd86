#include "install/driver.hpp"

#include <asio/co_spawn.hpp>

#include "app/log_targets.hpp"
#include "install/bundle_version.hpp"
#include "vcam/log/log.hpp"
#include "vcam/runtime/blocking.hpp"
#include "vcam/runtime/task.hpp"

namespace desktop::install {
namespace {

constexpr std::uint32_t LAST_MAJOR_OF_FIRST_PANE = 14;
const ApprovalPane FIRST_PANE{
    "x-apple.systempreferences:com.apple.preference.security?General",
    "Click Open System Settings, then click Allow next to the message about Vantorel."};
const ApprovalPane SECOND_PANE{
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
    "Click Open System Settings, then under Camera Extensions turn on Vantorel."};

auto log() {
  return vcam::log::get(log_target::DESKTOP);
}

void record(const std::shared_ptr<DriverHost>& host, CameraDriver driver,
            std::optional<std::string> message) {
  log()->info("camera extension: {}", display_name(driver));
  host->set_driver(driver, std::move(message));
}

asio::awaitable<void> check_device(std::shared_ptr<DriverHost> host, DeviceCheck check) {
  for (int i = 0; i < check.checks; ++i) {
    if (host->device_present()) co_return;
    auto pause = vcam::rt::sleep_for(check.interval);
    co_await std::move(pause);
  }
  log()->warn("camera extension activated but no device; restart needed");
  host->set_driver(CameraDriver::NeedsReboot, REBOOT_UPDATE_MESSAGE);
}

}  // namespace

ApprovalPane approval_pane_for(const std::optional<std::string>& version_text) {
  if (!version_text) return SECOND_PANE;
  const auto version = parse_bundle_version(*version_text);
  return version && version->front() <= LAST_MAJOR_OF_FIRST_PANE ? FIRST_PANE : SECOND_PANE;
}

ApprovalPane approval_pane(const System& system) {
  auto text = system.os_version_text();
  if (text && !is_valid_utf8(*text)) text.reset();
  return approval_pane_for(text);
}

void install_driver(const std::shared_ptr<DriverHost>& host,
                    const std::shared_ptr<const System>& system, DeviceCheck check) {
  if (!in_applications(*system)) {
    host->set_driver(CameraDriver::MoveToApplications, MOVE_MESSAGE);
    return;
  }
  host->activate([host, check, system](vcam::Activation answer) {
    on_activation(host, system, answer, check);
  });
}

void on_activation(const std::shared_ptr<DriverHost>& host,
                   const std::shared_ptr<const System>& system, const vcam::Activation& answer,
                   DeviceCheck check) {
  switch (answer.kind) {
    case vcam::Activation::Kind::Activated:
      asio::co_spawn(host->executor(), check_device(host, check),
                     vcam::rt::log_failure("camera device check"));
      record(host, CameraDriver::Ready, std::nullopt);
      break;
    case vcam::Activation::Kind::NeedsApproval:
      record(host, CameraDriver::NeedsApproval, approval_pane(*system).message);
      break;
    case vcam::Activation::Kind::NeedsReboot:
      record(host, CameraDriver::NeedsReboot, REBOOT_MESSAGE);
      break;
    case vcam::Activation::Kind::Failed:
      record(host, CameraDriver::Failed, answer.message);
      break;
  }
}

void vcam_install(const std::shared_ptr<DriverHost>& host,
                  const std::shared_ptr<const System>& system,
                  const std::function<void()>& exit_app,
                  const std::function<void(const std::string&, const std::string&)>& show_dialog,
                  DeviceCheck check) {
  if (in_applications(*system)) {
    if (host->driver() == CameraDriver::NeedsApproval) {
      system->open_settings(approval_pane(*system).url);
    } else {
      install_driver(host, system, check);
    }
    return;
  }
  auto moved = ensure_in_applications(*system);
  switch (moved.kind) {
    case MoveOutcome::Kind::Relaunching:
      exit_app();
      break;
    case MoveOutcome::Kind::Failed:
      explain_manual_move(*system, moved.reason, show_dialog);
      break;
    case MoveOutcome::Kind::Unchanged:
      break;
  }
}

}  // namespace desktop::install
