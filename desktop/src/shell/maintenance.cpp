/*
 * Connects the install steps to the running app: where the program is installed, its menu entries,
 * the camera driver and the warnings shown to the user. The free functions pass the app's `System`
 * and driver host on to the `install` routines, with callbacks for warnings and exit. Activation
 * runs on the runtime's executor through AppDriverHost, which may be used from several threads, so
 * its results go back to the UI thread by posting. The host keeps its own share of the state and
 * its own executor handle, and loses its app pointer once `detach` is called.
 */
#include "shell/maintenance.hpp"

#include <pwd.h>
#include <unistd.h>

#include <QMessageBox>
#include <asio/co_spawn.hpp>
#include <cstdlib>
#include <mutex>
#include <vantorel/camera_contract.hpp>

#include "app/log_targets.hpp"
#include "config/build_settings.hpp"
#include "install/bundle_layout.hpp"
#include "install/desktop_entry.hpp"
#include "shell/app.hpp"
#include "shell/ui_thread.hpp"
#include "vcam/log/log.hpp"
#include "vcam/pipewire/device.hpp"
#include "with_camera/menu_entries.hpp"

namespace desktop {
namespace fs = std::filesystem;

namespace {

fs::path home_folder() {
  // An empty HOME counts as unset. The user database comes next, then "/", so callers get a
  // non-empty path from the first and last cases without checking.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr) return entry->pw_dir;
  return "/";
}

// The camera daemon inside the bundle that holds `executable`.
fs::path bundled_daemon(const fs::path& executable) {
  // The path is worked out from the text alone, without touching the disk: /x/Contents/MacOS/app
  // has the parent /x/Contents/MacOS, and ".." then leads to /x/Contents/Library/SystemExtensions/
  // plus the bundle id.
  return (executable.parent_path() / "../Library/SystemExtensions" /
          std::string(camera_contract::EXTENSION_BUNDLE_ID))
      .lexically_normal();
}

void show_warning(App& app, const std::string& title, const std::string& message) {
  auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(title),
                              QString::fromStdString(message));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setParent(nullptr);
  // The box has no parent to delete it, so it goes either when the user closes it or when the app
  // is destroyed, whichever comes first.
  QObject::connect(&app, &QObject::destroyed, box, &QObject::deleteLater);
  box->show();  // returns at once; the user closes it when they like
}

// What an exception that ended the activation says.
std::string failure_text(const std::exception_ptr& error) {
  // `error` must not be null, as rethrowing a null pointer is undefined; `activate` tests it
  // first. A std::exception saying "timed out" gives "the activation failed: timed out", and other
  // thrown types give the bare sentence.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("the activation failed: ") + e.what();
  } catch (...) {
    return "the activation failed";
  }
}

}  // namespace

// Must be owned by a shared_ptr, since `activate` relies on weak_from_this. `mutex_` guards `app_`
// alone; the other members are set in the constructor and not reassigned.
class AppDriverHost final : public install::DriverHost,
                            public std::enable_shared_from_this<AppDriverHost> {
 public:
  explicit AppDriverHost(App& app)
      : app_(&app),
        state_(app.state()),
        executor_(app.runtime().executor()),
        daemon_(bundled_daemon(install::own_executable().value_or(fs::path()))) {
    vcam::connect_pipewire();  // the device check reads its graph
  }

  void set_driver(CameraDriver driver, std::optional<std::string> message) override {
    // Recorded before the lock and the null test, so the state stays current even after `detach`,
    // when there is no app left to tell.
    state_->set_driver(driver, std::move(message));
    std::lock_guard lock(mutex_);
    if (app_ != nullptr) app_->emit_status();  // posts to the UI thread and returns
  }

  CameraDriver driver() const override { return state_->driver().first; }

  void activate(std::function<void(vcam::Activation)> answer) override {
    // The completion handler holds only a weak pointer, so a pending activation does not keep the
    // host alive. If the host is gone by then, `answer` is dropped without being called.
    asio::co_spawn(executor_, vcam::activate_extension(daemon_),
                   [self = weak_from_this(), answer = std::move(answer)](
                       const std::exception_ptr& error, vcam::Activation result) {
                     // An exception replaces the result before anything reads it, so a failed
                     // activation cannot reach the autostart step.
                     if (error) result = {vcam::Activation::Kind::Failed, failure_text(error)};
                     auto host = self.lock();
                     if (!host) return;
                     // Comes before the answer is posted, so the autostart entry has been
                     // attempted by the time `answer` runs. It uses no app pointer and so also
                     // works after `detach`.
                     if (result.kind == vcam::Activation::Kind::Activated) host->start_at_login();
                     host->on_ui_thread([answer, result] { answer(result); });
                   });
  }

  // A read of the PipeWire session's graph, kept current on its own thread: it never waits.
  bool device_present() override { return vcam::device_present(); }

  asio::any_io_executor executor() override { return executor_; }

  void detach() {
    // Waits for a status update or post in progress on another thread; once this returns, the host
    // no longer uses the app.
    std::lock_guard lock(mutex_);
    app_ = nullptr;
  }

  // An activated camera is there from login too, as on macOS: the session starts the daemon from
  // an autostart entry, rewritten when this copy's daemon lives elsewhere (a moved or updated
  // bundle).
  void start_at_login() {
#ifndef __APPLE__
    auto written = install::ensure_autostart_entry(daemon_, install::config_home(home_folder()));
    auto log = vcam::log::get(log_target::DESKTOP);
    // Three outcomes: an error is logged as a warning, true means the entry was written, and false
    // means nothing was written and stays silent.
    if (!written) {
      log->warn("could not start Vantorel Camera at login: {}", written.error().message);
    } else if (*written) {
      log->info("Vantorel Camera starts at login: {}", daemon_.string());
    }
#endif
  }

 private:
  void on_ui_thread(std::function<void()> fn) {
    // The lock is held across the post so that `detach` cannot clear the pointer between the test
    // and its use. After `detach`, `fn` is discarded.
    std::lock_guard lock(mutex_);
    if (app_ != nullptr) post_to_ui(app_, std::move(fn));
  }

  std::mutex mutex_;
  App* app_;
  std::shared_ptr<AppState> state_;
  asio::any_io_executor executor_;
  fs::path daemon_;
};

std::shared_ptr<const install::System> platform_system() {
#ifdef __APPLE__
  return install::macos_system("/");
#else
  return install::linux_system(install::expand_home(build::INSTALL_FOLDER, home_folder()));
#endif
}

std::shared_ptr<AppDriverHost> make_driver_host(App& app) {
  return std::make_shared<AppDriverHost>(app);
}

void detach(AppDriverHost& host) {
  host.detach();
}

install::MoveOutcome ensure_in_applications(App& app) {
  return install::ensure_in_applications(*app.system());
}

void ensure_in_menu(App& app) {
  const auto& system = *app.system();
  // A copy running from elsewhere writes no entries, so the menu does not come to point at it.
  if (!install::in_applications(system)) return;
  auto bundle = install::running_bundle(system);
  if (!bundle) return;
  auto written = install::ensure_desktop_entry(*bundle, install::data_home(home_folder()));
  auto log = vcam::log::get(log_target::MOVE_TO_APPS);
  if (!written) {
    // Only logged: the entries for the call apps below are still refreshed.
    log->warn("could not add Vantorel to the application menu: {}", written.error().message);
  } else if (*written) {
    log->info("added {} to the application menu", bundle->string());
  }
  // "<App> with Vantorel Camera" for the call apps there are now.
  auto entries =
      with_camera::refresh_menu_entries(with_camera::menu_places(install::program_in(*bundle)));
  if (!entries) {
    log->warn("could not add the call apps with Vantorel Camera to the application menu: {}",
              entries.error().message);
    return;
  }
  for (const auto& id : entries->written) log->info("application menu: wrote {}", id);
  for (const auto& id : entries->removed) log->info("application menu: removed {}", id);
}

void explain_manual_move(App& app, const std::string& reason) {
  install::explain_manual_move(*app.system(), reason,
                               [&app](const std::string& title, const std::string& message) {
                                 show_warning(app, title, message);
                               });
}

void install_driver(App& app) {
  install::install_driver(app.driver_host(), app.system());
}

void vcam_install(App& app) {
  install::vcam_install(
      app.driver_host(), app.system(), [&app] { app.request_exit(0); },
      [&app](const std::string& title, const std::string& message) {
        show_warning(app, title, message);
      });
}

}  // namespace desktop
