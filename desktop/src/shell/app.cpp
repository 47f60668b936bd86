#include "shell/app.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <asio/co_spawn.hpp>

#include "config/build_settings.hpp"
#include "shell/bridge.hpp"
#include "shell/main_window.hpp"
#include "shell/maintenance.hpp"
#include "shell/opener.hpp"
#include "shell/tray_icon.hpp"
#include "shell/ui_thread.hpp"
#include "tray/menu.hpp"
#include "vcam/json/text.hpp"
#include "vcam/log/log.hpp"
#include "vcam/runtime/task.hpp"

namespace desktop {
namespace {

// How long quitting waits for the relay to leave its room.
constexpr std::chrono::seconds EXIT_STOP_LIMIT{5};

// The place of the tray in the notice, in this platform's words.
constexpr char TRAY_PLACE[] = "the system tray";

QString still_running_message() {
  return QStringLiteral(
             "Vantorel is still running, so your session and Vantorel Camera keep working.\n\n"
             "Use the Vantorel icon in %1 to open it again or to quit.")
      .arg(QLatin1String(TRAY_PLACE));
}

asio::awaitable<void> start_relay(std::shared_ptr<AppState> state, App* app, std::string ws_url,
                                  std::string token, Reply reply) {
  auto started = co_await state->vcam().start(std::move(ws_url), std::move(token));
  const bool ok = started.has_value();
  std::string json = vcam::json::text(ok ? state->snapshot().to_json()
                                         : nlohmann::ordered_json(started.error().message));
  post_to_ui(app, [reply, ok, json] { reply(ok, json); });
}

asio::awaitable<void> stop_relay(std::shared_ptr<AppState> state, App* app, Reply reply) {
  co_await state->vcam().stop();
  std::string json = vcam::json::text(state->snapshot().to_json());
  post_to_ui(app, [reply, json] { reply(true, json); });
}

}  // namespace

App::App(std::shared_ptr<AppState> state, std::shared_ptr<tray::TrayModel> tray_model,
         vcam::rt::Runtime& runtime, PackagedConfig config, std::unique_ptr<Opener> opener,
         web_sandbox::SandboxedStart web_sandbox)
    : state_(std::move(state)),
      tray_model_(std::move(tray_model)),
      runtime_(runtime),
      config_(std::move(config)),
      opener_(std::move(opener)),
      web_sandbox_(std::move(web_sandbox)),
      relay_calls_(asio::make_strand(runtime.executor())),
      system_(platform_system()),
      driver_host_(make_driver_host(*this)) {}

App::~App() {
  detach(*driver_host_);
  // The window goes first: its page must not outlive the web profile, which is a child of this.
  delete main_window_;
}

void App::fit_grant_to_start(const QUrl& start) {
  keep_dev_origin_only_when_started_on_it(config_.grant, build::DEV_ORIGIN_PATTERN,
                                          origin_of(start));
}

void App::set_main_window(MainWindow* window) {
  main_window_ = window;
  bridge_ = &window->bridge();
}

void App::emit_event(std::string event, std::string payload_json) {
  // There is one web view: every event goes to its page while it exists.
  post_to_ui(this, [this, event = std::move(event), payload = std::move(payload_json)] {
    if (main_window_ && bridge_) bridge_->deliver(event, payload);
  });
}

void App::emit_status() {
  auto snapshot = state_->snapshot();
  refresh_tray(snapshot);
  emit_event("vcam-status", vcam::json::text(snapshot.to_json()));
}

void App::refresh_tray(const DesktopStatus& status) {
  auto menu =
      tray::build_menu(tray_model_->session(), status.vcam, status.driver == CameraDriver::Failed);
  post_to_ui(this, [this, menu = std::move(menu)] {
    if (tray_) tray_->install(menu);
  });
}

void App::show_main() {
  if (!main_window_) return;
  main_window_->show();
  main_window_->setWindowState(main_window_->windowState() & ~Qt::WindowMinimized);
  main_window_->raise();
  main_window_->activateWindow();
}

void App::request_exit(int code) {
  post_to_ui(this, [this, code] { on_exit_requested(code); });
}

void App::exit_confirmed(int code) {
  post_to_ui(this, [this, code] {
    quit_confirmed_ = true;
    on_exit_requested(code);
  });
}

void App::on_exit_requested(int code) {
  if (exiting_) return;
  if (tray::session_running(*tray_model_) && !quit_confirmed_) {
    confirm_quit();
    return;
  }
  exiting_ = true;
  // Leave the room before the process ends, so the camera is back on its placeholder. The relay
  // runs on its own threads; this thread only waits, and not for a room that never closes.
  vcam::Vcam vcam = state_->vcam();
  (void)vcam::stop_before_exit(runtime_, vcam, EXIT_STOP_LIMIT);
  QCoreApplication::exit(code);
}

void App::confirm_quit() {
  show_main();
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Quit Vantorel?"),
                              QStringLiteral("Your session is still running. Quitting Vantorel "
                                             "ends it, and Vantorel Camera goes back to the "
                                             "placeholder."));
  auto* quit = box->addButton(QStringLiteral("Quit"), QMessageBox::AcceptRole);
  auto* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  box->setDefaultButton(quit);
  box->setEscapeButton(cancel);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);  // the tray stays usable; each request asks on its own
  connect(box, &QMessageBox::finished, this, [this, box, quit] {
    if (box->clickedButton() != quit) return;
    exit_confirmed(0);
  });
  box->show();
}

std::string App::closed_once_marker() const {
  const auto base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  if (base.isEmpty()) return {};
  return (base + "/" + QString::fromStdString(config_.identifier) + "/closed-once").toStdString();
}

void App::on_close_requested() {
  // Without a tray host there would be no way back to a hidden window, and no way to quit: closing
  // the window is quitting then (asking first while a session runs).
  if (!tray_ || !tray_->host_available()) {
    on_exit_requested(0);
    return;
  }
  if (main_window_) main_window_->hide();
  notice_still_running();
}

void App::notice_still_running() {
  const auto marker = QString::fromStdString(closed_once_marker());
  if (marker.isEmpty() || QFileInfo::exists(marker) || QFileInfo(marker).isSymLink()) return;
  if (QDir().mkpath(QFileInfo(marker).path())) {
    QFile file(marker);
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) file.write("1");
  }
  auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Vantorel is still running"),
                              still_running_message());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

void App::install_driver() {
  desktop::vcam_install(*this);
}

void App::store_session(std::optional<tray::SessionState> session) {
  tray_model_->store(std::move(session));
  refresh_tray(state_->snapshot());
}

void App::start_relay(std::string ws_url, std::string token, Reply reply) {
  asio::co_spawn(
      relay_calls_,
      desktop::start_relay(state_, this, std::move(ws_url), std::move(token), std::move(reply)),
      vcam::rt::log_failure("vcam_start"));
}

void App::stop_relay(Reply reply) {
  asio::co_spawn(relay_calls_, desktop::stop_relay(state_, this, std::move(reply)),
                 vcam::rt::log_failure("vcam_stop"));
}

int App::listen(std::string event) {
  return bridge_ ? bridge_->add_listener(std::move(event)) : 0;
}

void App::unlisten(int id) {
  if (bridge_) bridge_->remove_listener(id);
}

}  // namespace desktop
