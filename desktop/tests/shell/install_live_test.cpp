// The app installing itself as a Linux user meets it: a bundle started from ~/Downloads moves into
// ~/Applications and starts again from there, a newer installed copy is opened instead, and a copy
// that cannot be made leaves the installed one alone and tells the user how to move it by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "harness.hpp"
#include "support/pipewire_env.hpp"

namespace shelltest {
namespace {

using namespace std::chrono_literals;
using testproc::eventually;

constexpr char PAGE[] = "http://localhost:3000/";

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool runs(const fs::path& folder, const fs::path& exe) {
  return pid_running(exe, folder) != 0;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fresh_home(::testing::UnitTest::GetInstance()->current_test_info()->name());
    downloaded = home / "Downloads/Vantorel.app";
    fs::create_directories(downloaded.parent_path());
    fs::copy(BUNDLE_DIR, downloaded, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  void TearDown() override {
    // The relaunched copy (and any camera daemon it started) is not a child of this test.
    stop_running_from(home);
    fs::permissions(home / "Applications", fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(home);
  }

  // A copy of the bundle in the install folder, at `version`, with a marker to tell it apart.
  void preinstall(const std::string& version) {
    fs::create_directories(home / "Applications");
    fs::copy(BUNDLE_DIR, installed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    set_bundle_version(installed, version);
    std::ofstream(installed / "marker") << "installed";
  }

  std::unique_ptr<App> start(AppOptions options = {}) {
    options.web_url = PAGE;
    options.executable = (downloaded / "Contents/MacOS/vantorel-desktop").string();
    return std::make_unique<App>(*display, home, std::move(options));
  }

  std::vector<std::string> hidden_leftovers() {
    std::vector<std::string> hidden;
    for (const auto& entry : fs::directory_iterator(home / "Applications")) {
      if (entry.path().filename().string().starts_with(".")) hidden.push_back(entry.path());
    }
    return hidden;
  }

  fs::path home, downloaded;
  fs::path installed = fs::path();
  fs::path installed_exe() const { return installed / "Contents/MacOS/vantorel-desktop"; }

  void SetUpInstalledPath() { installed = home / "Applications/Vantorel.app"; }
};

TEST_F(Install, ABundleStartedFromDownloadsMovesIntoApplicationsAndStartsFromThere) {
  SetUpInstalledPath();
  auto app = start();
  EXPECT_EQ(app->process().wait_exit(60s), 0) << app->log();
  EXPECT_NE(app->log().find("moved to " + installed.string() + "; relaunching"), std::string::npos)
      << app->log();
  EXPECT_TRUE(eventually([&] { return runs(home / "Applications", installed_exe()); }, 30s))
      << app->log();
  EXPECT_TRUE(fs::exists(downloaded / "Contents/MacOS/vantorel-desktop")) << "the download stays";
  EXPECT_TRUE(hidden_leftovers().empty());

  // The installed copy lists itself in the application menu.
  const auto entry = home / "data/applications/io.vantorel.desktop.desktop";
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, 30s)) << read_file(home / "app.log");
  EXPECT_NE(read_file(entry).find("Exec=\"" + installed_exe().string() + "\""), std::string::npos)
      << read_file(entry);
  EXPECT_EQ(testproc::capture(
                {"sh", "-c", "desktop-file-validate \"$0\" 2>&1; echo rc=$?", entry.string()}),
            "rc=0\n");
  EXPECT_TRUE(fs::exists(home / "data/icons/hicolor/256x256/apps/io.vantorel.desktop.png"));
}

// With the home folder reached through a link the move happens once and the installed copy stays:
// it must not take itself for a download and copy itself again, and again.
TEST_F(Install, AHomeReachedThroughALinkMovesOnceAndRelaunchesOnce) {
  SetUpInstalledPath();
  const auto link = home.string() + "-link";
  fs::remove(link);
  fs::create_directory_symlink(home, link);
  auto app = start({.env = {"HOME=" + link}});
  EXPECT_EQ(app->process().wait_exit(60s), 0) << app->log();
  EXPECT_TRUE(eventually([&] { return runs(home / "Applications", installed_exe()); }, 30s))
      << app->log();
  std::this_thread::sleep_for(10s);  // time for a second move and relaunch, were there one
  const auto log = read_file(home / "app.log");
  EXPECT_EQ(count(log, "; relaunching"), 1u) << log;
  std::size_t copies = 0;
  for (const auto& [pid, exe] : running_from(home)) copies += exe.filename() == "vantorel-desktop";
  EXPECT_EQ(copies, 1u) << log;
  EXPECT_TRUE(hidden_leftovers().empty());
  fs::remove(link);
}

TEST_F(Install, ANewerInstalledCopyIsOpenedInstead) {
  SetUpInstalledPath();
  preinstall("99.0");
  auto app = start();
  EXPECT_EQ(app->process().wait_exit(60s), 0) << app->log();
  EXPECT_NE(app->log().find("newer copy in " + (home / "Applications").string() + "; opening it"),
            std::string::npos)
      << app->log();
  EXPECT_TRUE(eventually([&] { return runs(home / "Applications", installed_exe()); }, 30s));
  EXPECT_EQ(read_file(installed / "marker"), "installed") << "nothing was copied over it";
}

// The install folder cannot take the copy. Root writes anywhere, so as root the app (and the bus
// and file manager it talks to) run as an unprivileged user.
// A copy running from Downloads during a session is installed with the install button: the quit
// confirmation holds the old copy, and the installed one starts once the user has quit (it used
// to start a second later, find the old copy answering, bring it forward and end).
TEST_F(Install, InstallingDuringASessionStartsTheInstalledCopyOnceTheUserHasQuit) {
  SetUpInstalledPath();
  std::ofstream(home / "Applications") << "not a folder";  // the move at start fails
  auto app = start();
  auto& page = app->page();
  ASSERT_NE(app->log().find("could not move to Applications"), std::string::npos) << app->log();
  fs::remove(home / "Applications");
  ASSERT_EQ(
      page.invoke("tray_update", R"({"state":{"status":"live","busy":false,"personas":[]}})")["ok"],
      true);
  (void)page.invoke("vcam_install");
  ASSERT_TRUE(
      eventually([&] { return display->windows("Quit Vantorel?").size() == 1; }, 30s, 200ms))
      << app->log();
  std::this_thread::sleep_for(3s);  // the relaunch would have run by now, were it not waiting
  EXPECT_FALSE(runs(home / "Applications", installed_exe()));
  display->keys(display->windows("Quit Vantorel?")[0], "Return");  // Quit
  EXPECT_EQ(app->process().wait_exit(60s), 0) << app->log();
  EXPECT_TRUE(eventually([&] { return runs(home / "Applications", installed_exe()); }, 30s))
      << read_file(home / "app.log");
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(runs(home / "Applications", installed_exe())) << read_file(home / "app.log");
}

TEST_F(Install, ACopyThatFailsLeavesTheInstalledOneAndExplainsTheManualMove) {
  SetUpInstalledPath();
  preinstall("0.9");
  fs::permissions(home / "Applications", fs::perms::owner_read | fs::perms::owner_exec |
                                             fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    testproc::capture({"chown", "-R", "65534:65534", home.string()});
  }

  // A private session bus with a file manager on it that records what it was asked to show.
  const auto bus_config = home / "bus.conf";
  std::ofstream(bus_config)
      << "<busconfig><type>session</type><listen>unix:path=" << (home / "bus").string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\""
         " eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
         "</busconfig>";
  auto with = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), as_user.begin(), as_user.end());
    return argv;
  };
  testproc::Process bus(with({"dbus-daemon", "--config-file=" + bus_config.string(), "--nofork"}),
                        (home / "bus.log").string());
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "bus"); }, 10s)) << bus.output();
  const std::string bus_env = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "bus").string();
  testproc::Process file_manager(with({FAKE_FILE_MANAGER_BIN, (home / "shown").string()}),
                                 (home / "file-manager.log").string(), {bus_env});
  ASSERT_TRUE(
      eventually([&] { return file_manager.output().find("ready") != std::string::npos; }, 10s))
      << file_manager.output();

  AppOptions options;
  options.wrapper = as_user;
  options.env = {bus_env, "QTWEBENGINE_DISABLE_SANDBOX=1"};
  auto app = start(options);
  auto& page = app->page();  // start-up went on: the window shows the page
  EXPECT_NE(app->log().find("could not move to Applications: cp exited with exit status: 1"),
            std::string::npos)
      << app->log();
  EXPECT_EQ(read_file(installed / "marker"), "installed") << "the installed copy is untouched";
  EXPECT_TRUE(hidden_leftovers().empty());
  EXPECT_TRUE(eventually([&] { return !display->windows("Move Vantorel to Applications").empty(); },
                         20s, 200ms));
  display->screenshot("install-manual-move-dialog");
  EXPECT_TRUE(eventually([&] { return !read_file(home / "shown").empty(); }, 20s));
  EXPECT_EQ(read_file(home / "shown"), "ShowItems file://" + downloaded.string() + "\n");
  EXPECT_TRUE(eventually([&] { return !app->opened_urls().empty(); }, 20s));
  EXPECT_EQ(app->opened_urls(), std::vector<std::string>{(home / "Applications").string()});
  // The driver step asks for the move and starts no camera; the install button tries the move
  // again.
  const auto status = page.invoke("vcam_status");
  EXPECT_NE(status.dump().find("move_to_applications"), std::string::npos) << status;
  EXPECT_TRUE(running_from(downloaded / "Contents/Library").empty());
  const auto again = page.invoke("vcam_install");
  EXPECT_NE(again.dump().find("move_to_applications"), std::string::npos) << again;
  EXPECT_EQ(count(app->log(), "could not move to Applications"), 2u) << app->log();
  EXPECT_TRUE(running_from(downloaded / "Contents/Library").empty());
}

// The driver state as the front end sees it, for the copy that runs from the install folder.
class Driver : public Install {
 protected:
  std::unique_ptr<App> start_installed(std::vector<std::string> env = {}) {
    AppOptions options;
    options.web_url = PAGE;
    options.executable = installed_exe().string();
    options.env = std::move(env);
    return std::make_unique<App>(*display, home, std::move(options));
  }
  static std::string driver_of(Page& page) {
    auto reply = page.invoke("vcam_status");
    return json::parse(reply["value"].get<std::string>())["driver"];
  }
  static std::string message_of(Page& page) {
    auto status = json::parse(page.invoke("vcam_status")["value"].get<std::string>());
    return status["driverMessage"].is_string() ? status["driverMessage"].get<std::string>() : "";
  }
  // Listens to "vcam-status" and returns how many events arrived during `action`, after `settle`.
  static std::size_t events_during(Page& page, const std::function<void()>& action,
                                   std::chrono::milliseconds settle) {
    page.eval(
        "window.__events = 0; window.vantorel.listen('vcam-status', () => __events++)"
        ".then(() => true)");
    action();
    std::this_thread::sleep_for(settle);
    return page.eval("window.__events").get<std::size_t>();
  }
  fs::path daemon() const {
    return installed / "Contents/Library/SystemExtensions/io.vantorel.desktop.camera";
  }
};

TEST_F(Driver, TheInstalledCopyStartsItsCameraAndIsReady) {
  SetUpInstalledPath();
  preinstall(APP_VERSION);
  testproc::PipeWireEnv pipewire;
  auto app = start_installed({"XDG_RUNTIME_DIR=" + pipewire.dir().string()});
  auto& page = app->page();
  ASSERT_TRUE(eventually([&] { return driver_of(page) == "ready"; }, 30s)) << app->log();
  EXPECT_EQ(message_of(page), "");
  EXPECT_TRUE(runs(installed / "Contents/Library", daemon())) << "the bundle's own daemon runs";
  EXPECT_NE(app->log().find("camera extension: Ready"), std::string::npos);
  bool device = false;
  for (const auto& node : testproc::PipeWireEnv::nodes()) {
    device |= node["info"]["props"].value("node.description", "") == "Vantorel Camera";
  }
  EXPECT_TRUE(device);
  // The install button asks again: one answer, one event, still ready.
  EXPECT_EQ(events_during(
                page, [&] { page.invoke("vcam_install"); }, 3s),
            1u);
  EXPECT_EQ(driver_of(page), "ready");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(count(app->log(), "camera extension: Ready"), 2u) << app->log();
  EXPECT_EQ(count(app->log(), "restart needed"), 0u);
}

TEST_F(Driver, ADaemonMissingFromTheBundleFailsWithTheReason) {
  SetUpInstalledPath();
  preinstall(APP_VERSION);
  fs::remove(daemon());
  auto app = start_installed();
  auto& page = app->page();
  ASSERT_TRUE(eventually([&] { return driver_of(page) == "failed"; }, 30s)) << app->log();
  EXPECT_EQ(message_of(page), "the camera daemon is missing from the app: " + daemon().string());
  EXPECT_EQ(events_during(
                page, [&] { page.invoke("vcam_install"); }, 3s),
            1u)
      << "a new request, answered the same way";
  EXPECT_EQ(driver_of(page), "failed");
}

// A daemon that takes the camera's lock but never shows a device: after 20 checks a second apart
// the driver asks for a restart.
TEST_F(Driver, NoDeviceAfterActivationAsksForARestart) {
  SetUpInstalledPath();
  preinstall(APP_VERSION);
  std::ofstream(daemon()) << "#!/bin/sh\n"
                             "lock=\"$XDG_RUNTIME_DIR/io.vantorel.desktop.camera.lock\"\n"
                             "exec flock -x \"$lock\" sh -c 'echo $$ >\"$0\"; exec sleep 300' "
                             "\"$lock\"\n";
  fs::permissions(daemon(), fs::perms::owner_all);
  auto app = start_installed();
  auto& page = app->page();
  ASSERT_TRUE(eventually([&] { return driver_of(page) == "ready"; }, 30s)) << app->log();
  ASSERT_TRUE(eventually([&] { return driver_of(page) == "needs_reboot"; }, 40s)) << app->log();
  EXPECT_EQ(message_of(page),
            "Restart your computer to finish installing the Vantorel Camera update.");
  EXPECT_EQ(count(app->log(), "camera extension activated but no device; restart needed"), 1u);
  // The stand-in runs as `sleep`, not from the bundle: stop it by the process id in its lock.
  const auto holder = read_file(home / "runtime/io.vantorel.desktop.camera.lock");
  if (!holder.empty()) ::kill(std::stoi(holder), SIGKILL);
}

}  // namespace
}  // namespace shelltest
