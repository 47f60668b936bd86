#include "shell/update_checker.hpp"

#include <unistd.h>

#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <asio/strand.hpp>
#include <memory>

#include "app/log_targets.hpp"
#include "config/build_settings.hpp"
#include "install/bundle_layout.hpp"
#include "install/move_to_apps.hpp"
#include "shell/app.hpp"
#include "shell/ui_thread.hpp"
#include "update/finish_update.hpp"
#include "update/update_record.hpp"
#include "update/updater.hpp"
#include "vcam/log/log.hpp"
#include "vcam/process/programs.hpp"
#include "vcam/runtime/blocking.hpp"

namespace desktop {
namespace {

auto log() {
  return vcam::log::get(log_target::UPDATER);
}

struct Checker {
  App* app;
  update::Updater updater;
  UpdateTiming timing;
  std::filesystem::path install_folder;
  asio::any_io_executor blocking;  // the updater's calls block: they run there
  vcam::rt::CancelToken stop;
};

// Asks the user on the UI thread; the checker waits without holding a thread.
asio::awaitable<bool> ask_to_update(App* app, std::string message) {
  return ask_on_ui<bool>(app, [message = std::move(message)](UiAnswer<bool> answer) {
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Update Vantorel"),
                                QString::fromStdString(message));
    box->setTextFormat(Qt::PlainText);
    auto* now = box->addButton(QStringLiteral("Update now"), QMessageBox::AcceptRole);
    auto* later = box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    box->setDefaultButton(now);
    box->setEscapeButton(later);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box,
                     [answer, box, now] { answer(box->clickedButton() == now); });
    box->show();
  });
}

// Waits while the front end reports a session; false when the checker was stopped meanwhile.
asio::awaitable<bool> wait_while_busy(const Checker& checker) {
  while (session_busy(*checker.app)) {
    auto pause = vcam::rt::sleep_for(checker.timing.busy_retest, checker.stop);
    const bool slept = co_await std::move(pause);
    if (!slept) co_return false;
  }
  co_return true;
}

asio::awaitable<vcam::Expected<>> check_once(std::shared_ptr<Checker> checker) {
  const auto& updater = checker->updater;
  // Every awaitable is named before its co_await: g++ 12 destroys temporaries inside a co_await
  // expression twice.
  auto checking = vcam::rt::run_blocking(
      checker->blocking, [checker] { return checker->updater.check(checker->stop); });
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
  if (update::was_refused(checker->install_folder, offer.release)) {
    log()->info("update {} skipped: its signature was refused before", offer.new_version());
    co_return vcam::Expected<>{};
  }
  auto waiting = wait_while_busy(*checker);
  const bool idle = co_await std::move(waiting);
  if (!idle) co_return vcam::Expected<>{};

  App* app = checker->app;
  auto asking = ask_to_update(app, update_message(offer.new_version(), offer.current_version()));
  const bool now = co_await std::move(asking);
  if (checker->stop.cancelled()) co_return vcam::Expected<>{};
  if (!now) {
    log()->info("update {} postponed", offer.new_version());
    co_return vcam::Expected<>{};
  }
  auto downloading = vcam::rt::run_blocking(checker->blocking, [checker, offer] {
    return checker->updater.download(offer, checker->stop);
  });
  auto prepared = co_await std::move(downloading);
  if (!prepared) co_return std::unexpected(prepared.error());
  // A session may have started while the update downloaded: the restart waits for it to end, as
  // the question did. The bundle is swapped only then: until the restart, this version runs from
  // its own bundle, and what it starts by path (its camera daemon again, the web engine's helpers)
  // comes from there too.
  if (session_busy(*app)) {
    log()->info("update {} downloaded; installing and restarting once the session has ended",
                offer.new_version());
    auto ending = wait_while_busy(*checker);
    const bool ended = co_await std::move(ending);
    if (!ended) co_return vcam::Expected<>{};
  }
  auto prepared_update = std::make_shared<update::PreparedUpdate>(std::move(*prepared));
  auto installing = vcam::rt::run_blocking(checker->blocking, [checker, prepared_update] {
    return checker->updater.install(std::move(*prepared_update));
  });
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(installed.error());
  log()->info("update {} installed; restarting", offer.new_version());
  // The previous bundle's program (this version's) starts the new one once this process has gone,
  // and swaps the previous bundle back when the new one does not start.
  const update::FinishPlan plan{checker->install_folder, offer.new_version(), getpid(),
                                std::chrono::seconds(30), checker->timing.health_wait};
  const auto helper = install::program_in(updater.previous_bundle());
  if (!vcam::process::start_detached(update::finish_update_argv(helper, plan))) {
    log()->error("could not start {}; the new version starts at the next launch", helper.string());
  }
  app->exit_confirmed(0);
  co_return vcam::Expected<>{};
}

asio::awaitable<void> run(std::shared_ptr<Checker> checker) {
  auto first = vcam::rt::sleep_for(checker->timing.first, checker->stop);
  const bool waited = co_await std::move(first);
  if (!waited) co_return;
  for (;;) {
    auto passing = check_once(checker);
    auto pass = co_await std::move(passing);
    if (checker->stop.cancelled()) co_return;
    if (!pass) log()->warn("update check failed: {}", pass.error().message);
    auto pause = vcam::rt::sleep_for(checker->timing.interval, checker->stop);
    const bool slept = co_await std::move(pause);
    if (!slept) co_return;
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

vcam::rt::Task spawn_update_checker(App& app) {
  if (!install::in_applications(*app.system())) return {};  // updates replace the installed copy
  auto running = update::parse_semver(app.config().version);
  if (!running) {
    log()->error("updater disabled: this build's version {} is not a semantic version",
                 app.config().version);
    return {};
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
    return {};
  }
  vcam::rt::CancelSource stop;
  auto checker = std::make_shared<Checker>(
      Checker{&app, std::move(*updater), timing, app.system()->install_folder(),
              app.runtime().blocking_executor(), stop.token()});
  // On a strand: a stop reaches the checker's timer through it.
  return vcam::rt::spawn(asio::make_strand(app.runtime().executor()), run(std::move(checker)),
                         std::move(stop));
}

}  // namespace desktop
