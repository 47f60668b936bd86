// The camera-driver step: asks for the camera's activation while the app runs from the install
// folder and turns every answer into the driver state the front end shows.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/desktop_status.hpp"
#include "install/move_to_apps.hpp"
#include "install/system.hpp"
#include "vcam/pipewire/activation.hpp"
#include "vcam/process/programs.hpp"

namespace desktop::install {

inline constexpr char MOVE_MESSAGE[] =
    "Move Vantorel to the Applications folder to enable Vantorel Camera.";
// The platform word: "your Mac" on macOS, "your computer" elsewhere.
#ifdef __APPLE__
inline constexpr char REBOOT_MESSAGE[] = "Restart your Mac to finish installing Vantorel Camera.";
inline constexpr char REBOOT_UPDATE_MESSAGE[] =
    "Restart your Mac to finish installing the Vantorel Camera update.";
#else
inline constexpr char REBOOT_MESSAGE[] =
    "Restart your computer to finish installing Vantorel Camera.";
inline constexpr char REBOOT_UPDATE_MESSAGE[] =
    "Restart your computer to finish installing the Vantorel Camera update.";
#endif

struct ApprovalPane {
  std::string url;
  std::string message;
  bool operator==(const ApprovalPane&) const = default;
};

// The pane for the text the version program printed (nullopt: it could not be run): the first
// pane up to major version 14, the second one otherwise.
[[nodiscard]] ApprovalPane approval_pane_for(const std::optional<std::string>& version_text);
[[nodiscard]] ApprovalPane approval_pane(const System& system);

// How the app looks after the camera daemon it activated: when the daemon ends it is started again
// after a pause that doubles with each restart still within WINDOW (FIRST_PAUSE, then 1, 2, 4,
// 8 s), so that a daemon failing for a reason that takes a while to pass (a PipeWire not up yet)
// is not retried five times in one second; at most MAX times within WINDOW, past that the driver
// is "failed" until the front end's `vcam_install` starts the count over. Any thread.
class Supervision {
 public:
  static constexpr int MAX_RESTARTS = 5;
  static constexpr std::chrono::seconds WINDOW{60};
  static constexpr std::chrono::milliseconds FIRST_PAUSE{500};
  using time_point = std::chrono::steady_clock::time_point;

  explicit Supervision(std::chrono::milliseconds first_pause = FIRST_PAUSE)
      : first_pause_(first_pause) {}

  // Whether a daemon that ended at `now` may be started again, and after what pause; counts it
  // when so.
  [[nodiscard]] std::optional<std::chrono::milliseconds> allow_restart(time_point now);
  // The user asked for the camera: the count starts over.
  void start_over();
  // Whether `pid` is newly watched (false: something watches it already).
  [[nodiscard]] bool watch(pid_t pid);
  void unwatch(pid_t pid);

 private:
  std::chrono::milliseconds first_pause_;
  std::mutex mutex_;
  std::deque<time_point> restarts_;
  std::set<pid_t> watched_;
};

// What the driver step reaches of the app.
class DriverHost {
 public:
  explicit DriverHost(std::chrono::milliseconds first_pause = Supervision::FIRST_PAUSE)
      : supervision(first_pause) {}
  virtual ~DriverHost() = default;
  // Records the pair and sends the status to the front end; any thread.
  virtual void set_driver(CameraDriver driver, std::optional<std::string> message) = 0;
  [[nodiscard]] virtual CameraDriver driver() const = 0;
  // Submits an activation request; `answer` runs on the UI thread for every answer.
  virtual void activate(std::function<void(vcam::Activation)> answer) = 0;
  // Whether the camera device is visible now; any thread.
  [[nodiscard]] virtual bool device_present() = 0;
  // Where the step's waits run (the device check after an activation, the watch on the daemon).
  [[nodiscard]] virtual asio::any_io_executor executor() = 0;
  // Resumes once the daemon process `pid` has ended.
  [[nodiscard]] virtual asio::awaitable<void> daemon_ended(pid_t pid) {
    return vcam::process::ended(pid);
  }
  // The last line of the daemon's log from byte `from` on (where the log ended when the watch on
  // that daemon began), for the reason of a failure; empty when there is none.
  [[nodiscard]] virtual std::string daemon_last_words(std::uintmax_t from);

  Supervision supervision;
};

// How the device check after an activation waits: 20 checks, 1 second apart.
struct DeviceCheck {
  int checks = 20;
  std::chrono::milliseconds interval{1000};
};

// Starts the installation and returns at once.
void install_driver(const std::shared_ptr<DriverHost>& host,
                    const std::shared_ptr<const System>& system, DeviceCheck check = {});

// The activation callback: maps the answer, logs it and records it (for `Activated`, starting the
// device check and the watch on the daemon on the host's executor).
void on_activation(const std::shared_ptr<DriverHost>& host,
                   const std::shared_ptr<const System>& system, const vcam::Activation& answer,
                   DeviceCheck check = {});

// The front end's `vcam_install` before its reply. Inside the install folder: opens the approval
// pane while approval is pending, else asks for activation again. Outside: tries the move;
// `exit_app()` is called when the installed copy is being opened, and `show_dialog` carries the
// manual-move explanation when the move failed.
void vcam_install(const std::shared_ptr<DriverHost>& host,
                  const std::shared_ptr<const System>& system,
                  const std::function<void()>& exit_app,
                  const std::function<void(const std::string&, const std::string&)>& show_dialog,
                  DeviceCheck check = {});

}  // namespace desktop::install
