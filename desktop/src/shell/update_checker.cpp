#include "shell/update_checker.hpp"

#include <unistd.h>

#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "app/log_targets.hpp"
#include "config/build_settings.hpp"
#include "install/bundle_layout.hpp"
#include "install/move_to_apps.hpp"
#include "install/programs.hpp"
#include "shell/app.hpp"
#include "update/recovery.hpp"
#include "update/updater.hpp"
#include "vcam/log/log.hpp"
#include "vcam/runtime/suspend.hpp"
#include "vcam/runtime/task.hpp"

namespace desktop {
namespace {

auto log() {
  return vcam::log::get(log_target::UPDATER);
}

// Runs `work` on a thread of its own (it blocks) and resumes the calling task with its result.
template <class T>
asio::awaitable<T> on_blocking_thread(std::function<T()> work) {
  auto wait =
      vcam::rt::suspend_until<T>([work = std::move(work)](vcam::rt::Resumer<T> resume) mutable {
        std::thread([work = std::move(work), resume = std::move(resume)]() mutable {
          resume(work());
        }).detach();
      });
  auto result = co_await std::move(wait);
  co_return result;
}

asio::awaitable<void> sleep_for(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);  // the timer lives in this frame until the wait ends
}

// Shows the question on the UI thread and waits (on this blocking thread) for the answer.
bool ask_on_ui_thread(App* app, const std::string& message) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  QMetaObject::invokeMethod(
      app,
      [answer, message] {
        auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Update Vantorel"),
                                    QString::fromStdString(message));
        box->setTextFormat(Qt::PlainText);
        auto* now = box->addButton(QStringLiteral("Update now"), QMessageBox::AcceptRole);
        auto* later = box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
        box->setDefaultButton(now);
        box->setEscapeButton(later);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::finished, box,
                         [answer, box, now] { answer->set_value(box->clickedButton() == now); });
        box->show();
      },
      Qt::QueuedConnection);
  return result.get();
}

struct Checker {
  App* app;
  update::Updater updater;
  UpdateTiming timing;
  std::filesystem::path install_folder;
};

asio::awaitable<vcam::Expected<>> check_once(std::shared_ptr<Checker> checker) {
  const auto& updater = checker->updater;
  // Named, not temporaries inside co_await: g++ 12 destroys those twice.
  std::function<vcam::Expected<std::optional<update::Offer>>()> check = [&updater] {
    return updater.check();
  };
  auto checking = on_blocking_thread(std::move(check));
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(checked.error());
  if (!checked->has_value()) {
    log()->info("up to date ({})", checker->app->config().version);
    co_return vcam::Expected<>{};
  }
  const update::Offer offer = **checked;
  log()->info("update available: {} -> {}", offer.current_version(), offer.new_version());
  if (update::failed_version(checker->install_folder) == offer.new_version()) {
    log()->info("update {} skipped: it did not start here before", offer.new_version());
    co_return vcam::Expected<>{};
  }
  if (update::refused_version(checker->install_folder) == offer.new_version()) {
    log()->info("update {} skipped: its signature was refused before", offer.new_version());
    co_return vcam::Expected<>{};
  }
  while (session_busy(*checker->app)) {
    auto pause = sleep_for(checker->timing.busy_retest);
    co_await std::move(pause);
  }

  App* app = checker->app;
  const auto message = update_message(offer.new_version(), offer.current_version());
  std::function<bool()> ask = [app, message] { return ask_on_ui_thread(app, message); };
  auto asking = on_blocking_thread(std::move(ask));
  const bool now = co_await std::move(asking);
  if (!now) {
    log()->info("update {} postponed", offer.new_version());
    co_return vcam::Expected<>{};
  }
  std::function<vcam::Expected<>()> install = [&updater, offer] {
    return updater.download_and_install(offer);
  };
  auto installing = on_blocking_thread(std::move(install));
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(installed.error());
  // A session may have started while the update downloaded: the restart waits for it to end, as
  // the question did.
  if (session_busy(*checker->app)) {
    log()->info("update {} installed; restarting once the session has ended", offer.new_version());
    while (session_busy(*checker->app)) {
      auto pause = sleep_for(checker->timing.busy_retest);
      co_await std::move(pause);
    }
  }
  log()->info("update {} installed; restarting", offer.new_version());
  // The previous bundle's program (this version's) starts the new one once this process has gone,
  // and swaps the previous bundle back when the new one does not start.
  const update::FinishPlan plan{checker->install_folder, offer.new_version(), getpid(),
                                std::chrono::seconds(30), checker->timing.health_wait};
  const auto helper = install::program_in(updater.previous_bundle());
  if (!install::start_detached(update::finish_update_argv(helper, plan))) {
    log()->error("could not start {}; the new version starts at the next launch", helper.string());
  }
  app->exit_confirmed(0);
  co_return vcam::Expected<>{};
}

asio::awaitable<void> run(std::shared_ptr<Checker> checker) {
  auto first = sleep_for(checker->timing.first);
  co_await std::move(first);
  for (;;) {
    auto passing = check_once(checker);
    auto pass = co_await std::move(passing);
    if (!pass) log()->warn("update check failed: {}", pass.error().message);
    auto pause = sleep_for(checker->timing.interval);
    co_await std::move(pause);
  }
}

}  // namespace

bool session_busy(const App& app) {
  return tray::session_running(*app.tray_model());
}

std::string update_message(const std::string& new_version, const std::string& current_version) {
  return "Vantorel " + new_version + " is available. You have " + current_version +
         ".\n\nUpdate now? Vantorel will restart.";
}

void spawn_update_checker(App& app) {
  if (!install::in_applications(*app.system())) return;  // updates replace the installed copy
  auto running = update::parse_semver(app.config().version);
  if (!running) {
    log()->error("updater disabled: this build's version {} is not a semantic version",
                 app.config().version);
    return;
  }
  // What an earlier update left is settled first (this copy started, so a swapped-in version that
  // is running is confirmed).
  if (auto settled = update::settle_update(app.system()->install_folder(), *running);
      !settled.empty()) {
    log()->info("{}", settled);
  }
  const auto dev = update::read_dev_settings(build::DEV_SETTINGS);
  update::UpdaterSettings settings;
  if (dev.endpoint) {
    settings.endpoint = *dev.endpoint;
  } else if (!app.config().updater.endpoints.empty()) {
    settings.endpoint = app.config().updater.endpoints.front();
  }
  if (dev.ca_file) settings.ca_file = *dev.ca_file;
  settings.public_key = app.config().updater.pubkey;
  settings.install_folder = app.system()->install_folder();
  settings.running = *running;
  const UpdateTiming timing = dev.timing;
  settings.stall_limit = timing.stall_limit;
  auto updater = update::Updater::create(std::move(settings));
  if (!updater) {
    log()->error("updater disabled: {}", updater.error().message);
    return;
  }
  auto checker = std::make_shared<Checker>(
      Checker{&app, std::move(*updater), timing, app.system()->install_folder()});
  asio::co_spawn(app.runtime().executor(), run(std::move(checker)),
                 vcam::rt::log_failure("update checker"));
}

}  // namespace desktop
