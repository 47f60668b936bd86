/*
 * Connects the started app's parts: the main window, the tray and its clicks, and a coroutine that
 * passes status changes on to the front end. The steps of setup run in order and stop at the first
 * error, without undoing those already done.
 */
#include "shell/startup.hpp"

#include <QCoreApplication>
#include <asio/co_spawn.hpp>

#include "app/log_targets.hpp"
#include "shell/app.hpp"
#include "shell/main_window.hpp"
#include "shell/maintenance.hpp"
#include "shell/sandbox_notice.hpp"
#include "shell/tray_icon.hpp"
#include "shell/update_checker.hpp"
#include "shell/web_url.hpp"
#include "tray/menu.hpp"
#include "tray/tray_command.hpp"
#include "vcam/json/text.hpp"
#include "vcam/log/log.hpp"
#include "vcam/runtime/task.hpp"

namespace desktop {
namespace {

// One `emit_status` per wake-up: changes that land before the task runs again give one event with
// the newest state. The value current at subscription counts as seen.
asio::awaitable<void> forward_status(vcam::StatusObserver observer, App* app) {
  for (;;) {
    // g++ 12 miscompiles a co_await inside a loop condition; keep it a statement of its own.
    const bool changed = co_await observer.changed();
    // False is the loop's only way out, apart from an exception.
    if (!changed) co_return;
    app->emit_status();
  }
}

void on_menu(App& app, const std::string& id) {
  std::visit(
      [&](auto&& what) {
        using T = std::decay_t<decltype(what)>;
        // An id whose action is none of these three types does nothing.
        if constexpr (std::is_same_v<T, tray::MenuAction::ShowMain>) {
          app.show_main();
        } else if constexpr (std::is_same_v<T, tray::MenuAction::Quit>) {
          app.request_exit(0);
        } else if constexpr (std::is_same_v<T, tray::MenuAction::Send>) {
          app.emit_event("tray-command", vcam::json::text(what.command.to_json()));
        }
      },
      tray::on_menu(id).what);
}

}  // namespace

vcam::Expected<> setup(App& app) {
  auto log = vcam::log::get(log_target::DESKTOP);

  auto moved = ensure_in_applications(app);
  if (moved.kind == install::MoveOutcome::Kind::Relaunching) {
    // This only asks the event loop to stop, so the empty success returned next keeps the relaunch
    // from counting as a failed start.
    QCoreApplication::exit(0);
    return {};
  }
#ifndef __APPLE__
  ensure_in_menu(app);
#endif

  auto url = web_url();
  if (!url) return std::unexpected(url.error());
  app.fit_grant_to_start(*url);
  app.set_main_window(new MainWindow(app, *url));
  log->info("{}", loading_line(*url));

  // The subscription is taken here, before the coroutine first runs, so a change in between still
  // counts as new. The coroutine keeps a bare pointer, so the app must outlive it.
  asio::co_spawn(app.runtime().executor(),
                 forward_status(app.state()->vcam().subscribe_status(), &app),
                 vcam::rt::log_failure("status forwarding"));

  auto tray = TrayIcon::create(
      tray::build_menu(std::nullopt, app.state()->vcam().status()),
      [&app](const std::string& id) { on_menu(app, id); }, &app);
  if (!tray) return std::unexpected(tray.error());
  app.set_tray(*tray);
  if (!(*tray)->host_available()) {
    log->warn(
        "no system tray on this desktop: closing the window quits Vantorel until one appears");
  }

  install_driver(app);
  notice_web_sandbox(app);
  if (moved.kind == install::MoveOutcome::Kind::Failed) explain_manual_move(app, moved.reason);
  // The task is empty when the app runs outside its install location or the updater cannot be
  // created; start-up succeeds all the same.
  app.keep_update_checker(spawn_update_checker(app));
  return {};
}

}  // namespace desktop
