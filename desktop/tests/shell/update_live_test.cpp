// Updating as a user meets it: the installed app finds a newer signed release on a loopback HTTPS
// server, waits while the front end reports a session, asks, and on "Update now" replaces its
// bundle and runs the new version; "Later" leaves everything as it was; a new version that does
// not start is swapped back and the installed version runs again.
//
// The two builds of the app used here trust a key made for this build tree (the shipped app
// trusts the release key only): `UPDATE_THIS_BIN` is this version, `UPDATE_NEXT_BIN` the next.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "harness.hpp"
#include "update/https_server.hpp"

#ifndef UPDATE_THIS_BIN  // the tree was configured without minisign: the tests skip
#define UPDATE_THIS_BIN ""
#define UPDATE_NEXT_BIN ""
#define UPDATE_NEXT_VERSION ""
#define UPDATE_TEST_KEY_DIR ""
#define UPDATE_TESTS_OFF
#endif

namespace shelltest {
namespace {

using namespace std::chrono_literals;
using testproc::eventually;

constexpr char PAGE[] = "http://localhost:3000/";
constexpr char LIVE[] = R"({"state":{"status":"live","busy":false,"personas":[]}})";
constexpr char ENDED[] = R"({"state":{"status":null,"busy":false,"personas":[]}})";
constexpr char DIALOG[] = "Update Vantorel";

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

bool runs(const fs::path& exe) {
  return pid_running(exe) != 0;
}

// A bundle made from the built one, running `program`, at `version`.
void make_bundle(const fs::path& at, const fs::path& program, const std::string& version) {
  fs::create_directories(at.parent_path());
  fs::copy(BUNDLE_DIR, at, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const auto exe = at / "Contents/MacOS/vantorel-desktop";
  fs::copy_file(program, exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  set_bundle_version(at, version);
}

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef UPDATE_TESTS_OFF
    GTEST_SKIP() << "minisign was missing when this tree was configured";
#endif
    home = fresh_home(::testing::UnitTest::GetInstance()->current_test_info()->name());
    installed = home / "Applications/Vantorel.app";
    make_bundle(installed, UPDATE_THIS_BIN, APP_VERSION);
    before = read_file(installed_exe());
  }

  void TearDown() override {
    if (HasFailure() && !home.empty()) {
      fs::create_directories(ARTEFACT_DIR);
      fs::copy_file(home / "app.log", fs::path(ARTEFACT_DIR) / (home.filename().string() + ".log"),
                    fs::copy_options::overwrite_existing);
    }
    // The restarted copies (and any camera daemon they started) are not children of this test.
    stop_running_from(home);
    if (!home.empty()) fs::remove_all(home);
  }

  fs::path installed_exe() const {
    return installed / "Contents/MacOS/vantorel-desktop";
  }

  // Publishes the next version running `program` (a build of the app or a stand-in script).
  void publish(const fs::path& program, const std::string& notes = "") {
    const auto stage = home / "release-stage";
    fs::remove_all(stage);
    make_bundle(stage / "Vantorel.app", program, UPDATE_NEXT_VERSION);
    const auto archive = server.files() / ("Vantorel-" UPDATE_NEXT_VERSION "-linux-x86_64.tar.gz");
    {
      // Packing the whole bundle can take well over 30 s on a loaded machine with a sanitized
      // build; an archive cut short would be signed as it stands and fail only when unpacked. The
      // deadlines here leave the test within its own.
      testproc::Process tar(
          {"tar", "-I", "gzip -1", "-cf", archive.string(), "-C", stage.string(), "Vantorel.app"},
          (home / "tar.log").string());
      ASSERT_EQ(tar.wait_exit(90s), 0)
          << "tar did not pack the release within 90 s, or failed: " << tar.output();
    }
    std::vector<std::string> sign{"sh",
                                  "-c",
                                  "\"$0\" \"$@\" 2>&1",
                                  SIGN_RELEASE_SCRIPT,
                                  archive.string(),
                                  UPDATE_TEST_KEY_DIR "/key.sec",
                                  server.url("/files")};
    if (!notes.empty()) {
      std::ofstream(stage / "notes") << notes;
      sign.push_back((stage / "notes").string());
    }
    const auto out = testproc::capture(sign, {}, 60s);
    ASSERT_TRUE(fs::exists(server.files() / "latest.json")) << out;
  }

  std::unique_ptr<App> start(const std::string& timing, std::string endpoint = "") {
    if (endpoint.empty()) endpoint = server.url("/files/latest.json");
    AppOptions options;
    options.web_url = PAGE;
    options.executable = installed_exe().string();
    options.env = {"VANTOREL_UPDATE_ENDPOINT=" + endpoint, "VANTOREL_UPDATE_CA_FILE=" + server.ca(),
                   "VANTOREL_UPDATE_TIMING=" + timing};
    return std::make_unique<App>(*display, home, std::move(options));
  }

  bool dialog_shown(std::chrono::seconds within) {
    return eventually([&] { return !display->windows(DIALOG).empty(); }, within, 200ms);
  }

  // What the update may leave in the install folder besides the bundle.
  std::vector<std::string> leftovers(const std::vector<std::string>& allowed = {}) const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(installed.parent_path())) {
      const auto name = entry.path().filename().string();
      if (name != "Vantorel.app" &&
          std::find(allowed.begin(), allowed.end(), name) == allowed.end())
        left.push_back(name);
    }
    return left;
  }

  static std::string app_version(Page& page) {
    auto status = page.invoke("vcam_status");
    if (!status["ok"].get<bool>()) return "(no answer) " + status.dump();
    return json::parse(status["value"].get<std::string>())["appVersion"].get<std::string>();
  }

  testhttps::HttpsServer server;
  fs::path home, installed;
  std::string before;
};

TEST_F(Update, ALiveSessionHoldsTheQuestionAndLaterLeavesEverythingAsItWas) {
  // Passes every 2 s; the release appears only once the front end reports a live session.
  auto app = start("1,2,1,30");
  ASSERT_EQ(app->page().invoke("tray_update", LIVE)["ok"], true);
  ASSERT_NO_FATAL_FAILURE(publish(UPDATE_NEXT_BIN));
  const std::string available = "update available: " APP_VERSION " -> " UPDATE_NEXT_VERSION;
  ASSERT_TRUE(eventually([&] { return contains(app->log(), available); }, 60s)) << app->log();
  EXPECT_FALSE(dialog_shown(5s)) << "asked during a live session";
  EXPECT_EQ(testproc::capture(
                {"sh", "-c", "grep -c 'update available' \"$0\"", (home / "app.log").string()}),
            "1\n")
      << "the offer is kept while waiting, the endpoint not asked again";

  ASSERT_EQ(app->page().invoke("tray_update", ENDED)["ok"], true);
  ASSERT_TRUE(dialog_shown(30s)) << app->log();
  display->screenshot("update-dialog");
  display->keys(display->windows(DIALOG).front(), "Escape");
  EXPECT_TRUE(eventually(
      [&] { return contains(app->log(), "update " UPDATE_NEXT_VERSION " postponed"); }, 20s))
      << app->log();

  EXPECT_EQ(read_file(installed_exe()), before);
  EXPECT_EQ(app_version(app->page()), APP_VERSION);
  EXPECT_TRUE(leftovers().empty()) << testing::PrintToString(leftovers());
  EXPECT_FALSE(contains(server.requests(), ".tar.gz")) << "nothing downloaded";
}

TEST_F(Update, UpdateNowReplacesTheBundleAndTheNewVersionRuns) {
  ASSERT_NO_FATAL_FAILURE(publish(
      UPDATE_NEXT_BIN, "<b>Faster</b> start. <img src=\"" + server.url("/files/beacon.png") +
                           "\"> <a href=\"" + server.url("/files/link") + "\">details</a>"));
  auto app = start("1,3600,1,60");
  ASSERT_TRUE(dialog_shown(60s)) << app->log();
  // A session starts while the question is open: the update downloads, and the swap and the
  // restart wait for the session to end; until then the running version's bundle stays in place.
  ASSERT_EQ(app->page().invoke("tray_update", LIVE)["ok"], true);
  display->keys(display->windows(DIALOG).front(), "Return");
  ASSERT_TRUE(eventually(
      [&] {
        return contains(app->log(), "update " UPDATE_NEXT_VERSION
                                    " downloaded; installing and restarting once the session has "
                                    "ended");
      },
      60s))
      << app->log();
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(app->process().running()) << "restarted during a session";
  EXPECT_EQ(read_file(installed_exe()), before) << "the bundle was swapped during the session";
  EXPECT_FALSE(fs::exists(installed.parent_path() / ".Vantorel.app.previous"));
  ASSERT_EQ(app->page().invoke("tray_update", ENDED)["ok"], true);

  EXPECT_EQ(app->process().wait_exit(90s), 0) << app->log();
  auto log = [&] { return read_file(home / "app.log"); };  // the new version writes to it too
  EXPECT_TRUE(contains(log(), "update " UPDATE_NEXT_VERSION " installed; restarting"));
  ASSERT_TRUE(
      eventually([&] { return contains(log(), "update " UPDATE_NEXT_VERSION " started"); }, 90s))
      << log();
  EXPECT_TRUE(runs(installed_exe()));
  EXPECT_EQ(read_file(installed_exe()), read_file(UPDATE_NEXT_BIN));
  EXPECT_TRUE(contains(read_file(installed / "Contents/Info.plist"), UPDATE_NEXT_VERSION));
  EXPECT_TRUE(leftovers().empty()) << testing::PrintToString(leftovers());

  // The new version answers on the same debugging port once the old one has gone.
  app->forget_page();
  EXPECT_EQ(app_version(app->page()), UPDATE_NEXT_VERSION);
  // The notes are never rendered: nothing they point at was asked for.
  EXPECT_FALSE(contains(server.requests(), "beacon")) << server.requests();
  EXPECT_FALSE(contains(server.requests(), "/files/link")) << server.requests();
}

TEST_F(Update, ANewVersionThatDoesNotStartIsSwappedBackAndNotOfferedAgain) {
  struct Case {
    const char* name;
    const char* program;
    const char* reason;
  };
  const Case cases[] = {
      {"exits with status 1", "#!/bin/sh\nexit 1\n", "(exit status: 1)"},
      {"hangs", "#!/bin/sh\nsleep 600\n", "it had not started after 5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stand_in = home / "stand-in";
    std::ofstream(stand_in) << c.program;
    fs::permissions(stand_in, fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(publish(stand_in));
    auto app = start("1,3600,1,5");  // the log starts again: the restarted copies write to it too
    ASSERT_TRUE(dialog_shown(60s)) << app->log();
    display->keys(display->windows(DIALOG).front(), "Return");
    EXPECT_EQ(app->process().wait_exit(90s), 0) << app->log();

    const std::string rolled_back =
        "update " UPDATE_NEXT_VERSION " rolled back: UpdateFailedHealthCheck: ";
    const std::string skipped = "update " UPDATE_NEXT_VERSION " skipped";
    auto log = [&] { return read_file(home / "app.log"); };
    ASSERT_TRUE(eventually([&] { return contains(log(), rolled_back); }, 60s)) << log();
    EXPECT_TRUE(contains(log(), c.reason)) << log();
    // The installed version runs again, and does not offer the version that failed.
    EXPECT_TRUE(eventually([&] { return runs(installed_exe()); }, 30s));
    EXPECT_EQ(read_file(installed_exe()), before);
    EXPECT_TRUE(eventually([&] { return contains(log(), skipped); }, 60s)) << log();
    EXPECT_TRUE(display->windows(DIALOG).empty());
    EXPECT_TRUE(leftovers({".Vantorel.app.update-failed"}).empty())
        << testing::PrintToString(leftovers());

    for (const auto& [pid, exe] : running_from(home)) ::kill(pid, SIGTERM);
    eventually([&] { return running_from(home).empty(); }, 20s);
    fs::remove(installed.parent_path() / ".Vantorel.app.update-failed");
  }
}

TEST_F(Update, AFailingServerChangesNothingAndTheAppStaysResponsive) {
  struct Case {
    const char* name;
    std::function<std::string()> serve;  // the endpoint
    bool asks;
    const char* reason;
  };
  const Case cases[] = {
      {"the description never comes", [&] { return server.url("/late-headers"); }, false,
       "update check failed: Timeout"},
      {"the archive is cut short",
       [&] {
         publish(UPDATE_NEXT_BIN);
         const auto path = server.files() / "latest.json";
         auto description = json::parse(read_file(path));
         description["platforms"]["linux-x86_64-app"]["url"] = server.url("/cut");
         std::ofstream(path) << description.dump();
         return server.url("/files/latest.json");
       },
       true, "update check failed: DownloadIncomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = start("1,3600,1,30,2", c.serve());  // a transfer that stalls for 2 s is cut
    auto& page = app->page();
    if (c.asks) {
      ASSERT_TRUE(dialog_shown(60s)) << app->log();
      display->keys(display->windows(DIALOG).front(), "Return");
    }
    // While the transfer hangs or fails, the page is answered at once.
    for (int i = 0; i < 5; ++i) {
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_EQ(app_version(page), APP_VERSION);
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
      std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(eventually([&] { return contains(app->log(), c.reason); }, 60s)) << app->log();
    EXPECT_TRUE(app->process().running()) << "no restart after a failed update";
    EXPECT_EQ(read_file(installed_exe()), before);
    EXPECT_TRUE(leftovers().empty()) << testing::PrintToString(leftovers());
  }
}

}  // namespace
}  // namespace shelltest
