/*
 * Asks for the camera's activation, turns the answer into a driver state and keeps the activated
 * daemon running. The request goes out through the host and its answer arrives in on_activation,
 * which on success starts coroutines on the host's executor: one polls for the device, the other
 * waits for the daemon to end. If the daemon ends while the state is still Ready, the second one
 * pauses and activates again, which leads back to on_activation. The host's Supervision carries
 * the restart times and the watched process ids from one round to the next.
 */
#include "install/driver.hpp"

#include <asio/co_spawn.hpp>
#include <filesystem>
#include <fstream>
#include <vantorel/camera_contract.hpp>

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

// Holds its own reference to the host, which therefore outlives the pauses. With 20 checks a
// second apart, the last look comes about 19 s after the first, and the restart message follows a
// second later.
asio::awaitable<void> check_device(std::shared_ptr<DriverHost> host, DeviceCheck check) {
  for (int i = 0; i < check.checks; ++i) {
    if (host->device_present()) co_return;
    auto pause = vcam::rt::sleep_for(check.interval);
    co_await std::move(pause);
  }
  log()->warn("camera extension activated but no device; restart needed");
  host->set_driver(CameraDriver::NeedsReboot, REBOOT_UPDATE_MESSAGE);
}

// Watches the daemon `pid` the activation reported; when it ends, starts it again (within the
// bound) or records the failure.
asio::awaitable<void> supervise(std::shared_ptr<DriverHost> host,
                                std::shared_ptr<const System> system, pid_t pid,
                                std::uintmax_t log_from, DeviceCheck check) {
  auto ended = host->daemon_ended(pid);
  co_await std::move(ended);
  // Dropped ahead of the returns below, so that a later daemon given the same process id can be
  // watched again.
  host->supervision.unwatch(pid);
  if (host->driver() != CameraDriver::Ready) co_return;  // the step moved on meanwhile
  const auto pause = host->supervision.allow_restart(std::chrono::steady_clock::now());
  if (!pause) {
    const auto words = host->daemon_last_words(log_from);
    // The restarts already granted plus the end that was refused: with a bound of 5 the text says
    // 6 times.
    std::string reason = "Vantorel Camera stopped " +
                         std::to_string(Supervision::MAX_RESTARTS + 1) + " times within a minute";
    reason += words.empty() ? "." : "; its last words: \"" + words + "\"";
    log()->error("camera daemon {} ended; {}", pid, reason);
    record(host, CameraDriver::Failed, reason);
    co_return;
  }
  log()->warn("camera daemon {} ended; starting it again in {} ms", pid, pause->count());
  auto waiting = vcam::rt::sleep_for(*pause);
  co_await std::move(waiting);
  // The state may have changed during the pause, so it is tested again before a new request goes
  // out.
  if (host->driver() != CameraDriver::Ready) co_return;
  // This coroutine ends after the request; on_activation starts a new watch for the daemon that
  // the answer reports.
  host->activate([host, system, check](vcam::Activation answer) {
    on_activation(host, system, answer, check);
  });
}

}  // namespace

std::optional<std::chrono::milliseconds> Supervision::allow_restart(time_point now) {
  std::lock_guard lock(mutex_);
  while (!restarts_.empty() && now - restarts_.front() >= WINDOW) restarts_.pop_front();
  if (restarts_.size() >= static_cast<std::size_t>(MAX_RESTARTS)) return std::nullopt;
  // Taken before this restart is added, so the count is that of earlier ones: with a first pause
  // of 500 ms, none gives 500 ms and four give 500 * 16 = 8000 ms. The bound above also keeps the
  // shift small.
  const auto pause = first_pause_ * (1 << restarts_.size());
  restarts_.push_back(now);
  return pause;
}

void Supervision::start_over() {
  std::lock_guard lock(mutex_);
  restarts_.clear();
}

bool Supervision::watch(pid_t pid) {
  std::lock_guard lock(mutex_);
  // False for an id already in the set, which keeps on_activation from starting a second watch on
  // a daemon that an activation reports again.
  return watched_.insert(pid).second;
}

void Supervision::unwatch(pid_t pid) {
  std::lock_guard lock(mutex_);
  watched_.erase(pid);
}

// Quotes the last non-empty line. When the size can't be read, file_size returns the largest
// value, which would pass the comparison with `from`; that is why the error code is tested too.
std::string DriverHost::daemon_last_words(std::uintmax_t from) {
  const auto path = camera_contract::daemon_log_path();
  if (!path) return {};
  std::ifstream in(*path);
  std::error_code unknown;
  // A log that is shorter now was cut or replaced since: none of it is known to be this daemon's.
  if (std::filesystem::file_size(*path, unknown) < from || unknown) return {};
  in.seekg(static_cast<std::streamoff>(from));
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  constexpr std::size_t LONGEST = 200;
  if (last.size() > LONGEST) last = last.substr(0, LONGEST) + "\u2026";
  return last;
}

ApprovalPane approval_pane_for(const std::optional<std::string>& version_text) {
  if (!version_text) return SECOND_PANE;
  const auto version = parse_bundle_version(*version_text);
  // front() needs no check for emptiness, as a parsed version has at least one number. "14.6"
  // gives the first pane; "15.0" and text that can't be parsed give the second.
  return version && version->front() <= LAST_MAJOR_OF_FIRST_PANE ? FIRST_PANE : SECOND_PANE;
}

ApprovalPane approval_pane(const System& system) {
  auto text = system.os_version_text();
  // Text that isn't UTF-8 counts as no version at all, which selects the second pane.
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
      // Ready is recorded without waiting for the device; check_device replaces it if the device
      // doesn't appear. It has to precede the watch below, because supervise gives up when the
      // daemon ends in another state.
      record(host, CameraDriver::Ready, std::nullopt);
      if (answer.daemon > 0 && host->supervision.watch(answer.daemon)) {
        // Only what this daemon writes from now on may be quoted as its last words.
        std::error_code unknown;
        const auto log = camera_contract::daemon_log_path();
        // A log of 4096 bytes makes quoting start at byte 4096. If the size can't be read, for
        // instance because there is no log yet, the watch gets 0 and the whole file counts.
        const auto log_from = log ? std::filesystem::file_size(*log, unknown) : 0;
        asio::co_spawn(
            host->executor(),
            supervise(host, system, answer.daemon, unknown ? std::uintmax_t{0} : log_from, check),
            vcam::rt::log_failure("camera daemon watch"));
      }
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
    // While approval is pending this only opens the settings, without a new request.
    if (host->driver() == CameraDriver::NeedsApproval) {
      system->open_settings(approval_pane(*system).url);
    } else {
      // Clears the restart times first, so a daemon given up as failed gets its full number of
      // restarts again.
      host->supervision.start_over();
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
