// The application handle: what commands, handlers and the start-up hook reach the shell through.
// It lives on the UI thread for the whole process.
//
// Thread rules: methods marked "any thread" post their UI work to the UI thread and return at once
// (they never wait for it, so the exit path may block the UI thread while the relay emits status);
// every other method must be called on the UI thread.
#pragma once

#include <QObject>
#include <QUrl>
#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "config/packaged_config.hpp"
#include "install/system.hpp"
#include "tray/tray_model.hpp"
#include "vcam/runtime/runtime.hpp"
#include "vcam/runtime/task.hpp"
#include "web_sandbox/start_record.hpp"

namespace desktop {

class Bridge;
class MainWindow;
class TrayIcon;
class Opener;
class AppDriverHost;

inline constexpr char MAIN_WINDOW_LABEL[] = "main";

class App final : public QObject, public CommandHost {
  Q_OBJECT

 public:
  App(std::shared_ptr<AppState> state, std::shared_ptr<tray::TrayModel> tray_model,
      vcam::rt::Runtime& runtime, PackagedConfig config, std::unique_ptr<Opener> opener,
      web_sandbox::SandboxedStart web_sandbox);
  ~App() override;

  [[nodiscard]] const std::shared_ptr<AppState>& state() const { return state_; }
  [[nodiscard]] const std::shared_ptr<tray::TrayModel>& tray_model() const { return tray_model_; }
  [[nodiscard]] vcam::rt::Runtime& runtime() { return runtime_; }
  [[nodiscard]] const PackagedConfig& config() const { return config_; }
  // Fits the grant to the address the window starts on; before the window exists.
  void fit_grant_to_start(const QUrl& start);
  [[nodiscard]] Opener& opener() { return *opener_; }
  // Whether the web view runs with its sandbox in this start, and its part in the start record.
  [[nodiscard]] web_sandbox::SandboxedStart& web_sandbox() { return web_sandbox_; }
  // The install steps' view of the system, and the driver step's view of this app.
  [[nodiscard]] const std::shared_ptr<const install::System>& system() const { return system_; }
  [[nodiscard]] const std::shared_ptr<AppDriverHost>& driver_host() const { return driver_host_; }

  // The update checker the start-up hook started; `stop_update_checker` ends it (before the
  // runtime shuts down, so that no transfer holds the exit up).
  void keep_update_checker(vcam::rt::Task checker) { update_checker_ = std::move(checker); }
  void stop_update_checker() { update_checker_.cancel(); }

  // The main window and the tray, once the start-up hook has made them.
  void set_main_window(MainWindow* window);
  [[nodiscard]] MainWindow* main_window() const { return main_window_; }
  void set_tray(TrayIcon* tray) { tray_ = tray; }

  // Sends the named event with a JSON payload to the page's listeners (any thread).
  void emit_event(std::string event, std::string payload_json);
  // Snapshot, tray rebuild from the snapshot, then "vcam-status" (any thread).
  void emit_status();
  // Rebuilds the tray menu from the stored session record and the status's relay and driver
  // states (any thread).
  void refresh_tray(const DesktopStatus& status);

  // Shows, unminimizes and focuses the main window, if there is one.
  void show_main();

  // An exit request (tray "quit", SIGINT). It goes through the exit handling, which may hold it
  // back to ask first while a session runs (any thread).
  void request_exit(int code);
  // An exit nobody needs to be asked about: the user confirmed it, an update restarts the app,
  // the system ends it (SIGTERM). The relay still leaves the room first (any thread).
  void exit_confirmed(int code);

  // The window's close request: hide it and explain once that the app keeps running.
  void on_close_requested();

  // Path of the marker that records that the notice was shown; empty when the configuration
  // directory cannot be resolved.
  [[nodiscard]] std::string closed_once_marker() const;

  // What the commands reach (UI thread).
  [[nodiscard]] DesktopStatus snapshot() override { return state_->snapshot(); }
  // `vcam_install`: the camera-driver step, or the move when outside the install folder.
  void install_driver() override;
  void store_session(std::optional<tray::SessionState> session) override;
  void start_relay(std::string ws_url, std::string token, Reply reply) override;
  void stop_relay(Reply reply) override;
  [[nodiscard]] int listen(std::string event) override;
  void unlisten(int id) override;

 private:
  void on_exit_requested(int code);
  void notice_still_running();
  void confirm_quit();

  std::shared_ptr<AppState> state_;
  std::shared_ptr<tray::TrayModel> tray_model_;
  vcam::rt::Runtime& runtime_;
  PackagedConfig config_;
  std::unique_ptr<Opener> opener_;
  web_sandbox::SandboxedStart web_sandbox_;
  // The page's starts and stops reach the relay controller in the order the page made them (the
  // last one wins): they begin on one strand, each in turn.
  asio::strand<asio::any_io_executor> relay_calls_;
  std::shared_ptr<const install::System> system_;
  std::shared_ptr<AppDriverHost> driver_host_;
  vcam::rt::Task update_checker_;
  MainWindow* main_window_ = nullptr;  // lives as long as the app
  Bridge* bridge_ = nullptr;
  TrayIcon* tray_ = nullptr;
  bool exiting_ = false;
  bool quit_confirmed_ = false;  // once set, no exit request asks any more (UI thread)
};

}  // namespace desktop
