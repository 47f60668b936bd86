// vantorel-desktop: the web-view shell around the Vantorel web application, with the tray and the
// virtual-camera relay (whose rooms run in vantorel-relay). Reads no command-line arguments of its
// own, except --version (prints the bundle's version manifest), --finish-update, with which an
// update runs the previous version's program to start the new one (or swap it back),
// --with-camera PROGRAM [ARGUMENTS…] (starts a call app so that it sees Vantorel Camera),
// --camera-check (which call apps see it), --camera-entry ID (puts "<App> with Vantorel Camera"
// in the application menu for an app beyond the call apps Vantorel knows), --allow-sandbox (brings
// the web view's sandbox back where AppArmor refuses it, with an administrator's approval) and
// --apparmor-profile (prints the profile that approval installs).
#include <QtWebEngineCore/qtwebenginecoreglobal.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vantorel/own_pipewire.hpp>

#include "app/log_targets.hpp"
#include "config/packaged_config.hpp"
#include "install/desktop_entry.hpp"
#include "shell/app.hpp"
#include "shell/graphics.hpp"
#include "shell/opener.hpp"
#include "shell/single_instance.hpp"
#include "shell/startup.hpp"
#include "update/finish_update.hpp"
#include "vcam/log/log.hpp"
#include "vcam/relay/relay_process.hpp"
#include "web_sandbox/approval.hpp"
#include "web_sandbox/start_record.hpp"
#include "with_camera/launcher.hpp"
#include "with_camera/menu_entries.hpp"

namespace {

constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;

// The relay program, beside this one (in the bundle and in the build tree alike); none when this
// program's own path cannot be read (never one of the working folder's, which gets the token).
std::filesystem::path relay_program() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.is_absolute()) return {};
  return exe.parent_path() / "vantorel-relay";
}

// Reads the compiled-in configuration on a thread of its own with an 8 MiB stack. A failure there
// ends the process with status 101.
desktop::PackagedConfig build_config() {
  struct Job {
    vcam::Expected<desktop::PackagedConfig> result = vcam::fail("not run");
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONFIG_THREAD_STACK);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    try {
      j->result = desktop::read_packaged_config(desktop::packaged_config_text());
    } catch (const std::exception& e) {
      j->result = vcam::fail(e.what());
    }
    return nullptr;
  };
  const int created = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "building the generated application context failed: %s\n",
                 job.result.error().message.c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

// SIGTERM and SIGINT become exit requests on the UI thread (and so pass the exit handling).
// SIGTERM is the system ending the app (logout, shutdown, a service manager): nobody is there to
// answer a question, so it is an exit already confirmed; the relay still leaves the room first.
// SIGINT (Ctrl+C in a terminal) asks as the tray's Quit does.
int signal_pipe[2] = {-1, -1};

void route_signals(desktop::App& app) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[1], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
    char signal = 0;
    if (::read(signal_pipe[1], &signal, 1) != 1) return;
    if (signal == SIGTERM) {
      app.exit_confirmed(0);
    } else {
      app.request_exit(0);
    }
  });
  struct sigaction action {};
  action.sa_handler = [](int signal) {
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] auto n = ::write(signal_pipe[0], &byte, 1);
  };
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// `--version`: the bundle's version manifest, which names what it carries (Qt and the web engine's
// Chromium, the LiveKit core, each library it brings). A program run from the build tree has no
// manifest and says what it runs on.
int print_version() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    std::ifstream manifest(exe.parent_path().parent_path() / "Resources/versions.txt");
    if (manifest) {
      std::cout << manifest.rdbuf();
      return std::cout ? 0 : 1;
    }
  }
  std::cout << "Vantorel " << build_config().version
            << " (run from the build tree: no version manifest)\nQt " << qVersion()
            << "\nQt WebEngine: Chromium " << qWebEngineChromiumVersion() << ", security fixes to "
            << qWebEngineChromiumSecurityPatchVersion() << "\n";
  return std::cout ? 0 : 1;
}

std::filesystem::path own_program() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

// The start record of the web view's sandbox, in the user's configuration folder.
std::filesystem::path sandbox_record(const desktop::PackagedConfig& config) {
  const char* home = std::getenv("HOME");
  return desktop::web_sandbox::record_path(
      desktop::install::config_home(home != nullptr ? home : ""), config.identifier);
}

// Whether this start's web view runs with its sandbox: decided before the web engine starts, whose
// switches are fixed from its first profile on. Without it, the engine is told so (its only switch
// that works then: the bundle has no setuid helper).
desktop::web_sandbox::SandboxedStart decide_web_sandbox(const desktop::PackagedConfig& config) {
  namespace ws = desktop::web_sandbox;
  const auto record_file = sandbox_record(config);
  std::chrono::microseconds probe_took{0};
  auto decision = ws::decide(geteuid() == 0, ws::read_record(record_file), config.version, [&] {
    auto probed = ws::probe_user_namespace();
    probe_took = probed.took;
    return probed;
  });
  auto log = vcam::log::get(desktop::log_target::DESKTOP);
  if (!decision.sandboxed) {
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    // Root is the tests' and containers' case, not a user's: no warning for it.
    if (decision.reason == ws::Reason::Root) {
      log->info("{}", ws::log_line(decision));
    } else {
      log->warn("{}", ws::log_line(decision));
    }
  } else {
    log->info("{} (user namespaces checked in {} µs)", ws::log_line(decision), probe_took.count());
  }
  return ws::SandboxedStart(std::move(decision), record_file, config.version);
}

}  // namespace

int main(int argc, char** argv) {
  own_pipewire::pin_remote();  // before any thread: it may change the environment
  if (argc == 2 && std::string_view(argv[1]) == "--version") return print_version();
  vcam::log::init_from_env();
  if (argc > 1 && std::string_view(argv[1]) == desktop::update::FINISH_UPDATE_FLAG) {
    return desktop::update::finish_update_main(argc, argv);
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--with-camera") {
    return desktop::with_camera::with_camera_main(
        std::vector<std::string>(argv + 2, argv + argc),
        desktop::with_camera::observe_system(own_program()), std::cerr);
  }
  if (argc == 3 && std::string_view(argv[1]) == "--camera-entry") {
    const auto said = desktop::with_camera::ask_for_menu_entry(
        desktop::with_camera::menu_places(own_program()), argv[2]);
    (said ? std::cout : std::cerr) << (said ? *said : said.error().message) << "\n";
    return said ? 0 : 1;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--camera-check") {
    return desktop::with_camera::camera_check_main(
        desktop::with_camera::observe_system(own_program()), std::cout);
  }
  if (argc == 2 && std::string_view(argv[1]) == "--allow-sandbox") {
    const auto host = desktop::web_sandbox::observe(own_program(), sandbox_record(build_config()));
    return desktop::web_sandbox::allow_sandbox_main(host, std::cout);
  }
  if (argc == 2 && std::string_view(argv[1]) == "--apparmor-profile") {
    const auto text = desktop::web_sandbox::profile_text(own_program(), getuid());
    std::cout << (text ? *text : "");
    if (!text) std::cerr << text.error().message << "\n";
    return text && std::cout ? 0 : 1;
  }
  auto config = build_config();
  // Before any thread starts: the probe forks.
  auto web_sandbox = decide_web_sandbox(config);
  vcam::rt::Runtime runtime(2);
  // Rooms are relayed by a process of their own: the LiveKit core is never loaded here.
  vcam::Vcam vcam(std::make_shared<vcam::RelayProcessEngine>(relay_program()));

  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qt(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("Vantorel"));

  desktop::SingleInstance instance(QString::fromStdString(config.identifier));
  desktop::App* app_ptr = nullptr;
  const auto role = instance.claim([&app_ptr] {
    if (app_ptr) app_ptr->show_main();
  });
  if (role == desktop::SingleInstance::Role::Secondary) return 0;
  if (role == desktop::SingleInstance::Role::Unreachable) {
    // Started from a desktop launcher, nobody reads standard error: the message is shown too.
    const auto message = QStringLiteral(
        "Vantorel is already running but does not answer; it was left as it is. Try again in a "
        "moment.");
    std::fprintf(stderr, "%s\n", qPrintable(message));
    QMessageBox::warning(nullptr, QStringLiteral("Vantorel is already running"), message);
    return 1;
  }
  web_sandbox.settle();

  desktop::fit_web_engine_to_graphics();  // before the web engine starts
  auto state = std::make_shared<desktop::AppState>(vcam, config.version);
  auto tray_model = std::make_shared<desktop::tray::TrayModel>();
  int rc = 0;
  {
    desktop::App app(state, tray_model, runtime, std::move(config),
                     std::make_unique<desktop::XdgOpener>(), std::move(web_sandbox));
    app_ptr = &app;
    route_signals(app);
    QTimer::singleShot(0, &app, [&app] {
      if (auto started = desktop::setup(app); !started) {
        std::fprintf(stderr, "%s\n", started.error().message.c_str());
        QCoreApplication::exit(1);
      }
    });
    rc = QApplication::exec();
    app.web_sandbox().ended_in_order();
    app_ptr = nullptr;
    app.stop_update_checker();
    // No relay task may reach the app handle once it is gone.
    runtime.shutdown();
  }
  return rc;
}
