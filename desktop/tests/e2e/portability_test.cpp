// The release archive on systems that have only the baseline: minimal Debian 12 and 13 systems
// (desktop/tests/portability/make-system) with the packages that carry the libraries of
// desktop/packaging/baseline.txt, PipeWire, WirePlumber and GStreamer's camera client. A user
// unpacks the archive into ~/Downloads and starts it there; it must move into ~/Applications,
// show the page, run its own camera daemon, and relay a persona from the LiveKit server on this
// machine's loopback to camera clients in that system: one through PipeWire, one as programs that
// know only V4L2 devices read it (PipeWire's V4L2 layer, bubblewrap), all as a user without root.
// The X display, the front end and LiveKit are this machine's; everything that loads the bundle's
// libraries runs inside the system, whose root is its own (/proc/<pid>/exe of its processes reads
// as the system sees it: the same path as here for what lies in the user's home).
//
// Debian 13 is also run as Ubuntu 24.04 and its derivatives refuse user namespaces, in each of the
// two ways (the tests' launcher around the first process of the user's session, so that the bus,
// PipeWire, the daemon and the app all inherit it): the web view then runs without its sandbox,
// and the archive must still show its page and relay. Where namespaces work the web view's
// renderers run in their sandbox, checked from outside.
#include <gtest/gtest.h>

#include "e2e_rig.hpp"
#include "support/microphone_client.hpp"
#include "support/pattern.hpp"
#include "support/sound.hpp"

namespace shelltest {
namespace {

struct System {
  const char* suite;
  const char* refusal;  // the launcher's mode, or none
};

class Portability : public ::testing::TestWithParam<System> {
 protected:
  void SetUp() override {
    const std::string suite = GetParam().suite;
    root = fs::path(PORTABILITY_DIR) / suite;
    // Made once and kept (about a minute when missing; scripts/test makes both beforehand).
    const auto make =
        std::string(MAKE_SYSTEM) + " " + suite + " '" + root.string() + "' '" + BASELINE + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    home = fresh_home(std::string("portability-") + name());
    downloaded = home / "Downloads/Vantorel.app";
    fs::create_directories(downloaded.parent_path());
    fs::create_directories(home / "client");  // the camera clients' pictures
    fs::create_directories(home / "v4l2-client");
    ASSERT_EQ(testproc::capture({"sh", "-c", "tar -xzf \"$0\" -C \"$1\"; echo rc=$?",
                                 RELEASE_ARCHIVE, (home / "Downloads").string()}),
              "rc=0\n");
    ASSERT_EQ(testproc::capture({"chown", "-R", "1000:1000", home.string()}), "");
    enter = {ENTER_SYSTEM, root.string(), home.string(), "--"};
    if (const char* refusal = GetParam().refusal) {
      // The launcher is static: it runs in the system from the user's home.
      fs::copy_file(REFUSE_USERNS_BIN, home / "refuse-userns");
      ASSERT_EQ(::chown((home / "refuse-userns").c_str(), 1000, 1000), 0);
      enter.insert(enter.end(), {(home / "refuse-userns").string(), refusal});
    }
    // The session's services, in the system: a session bus, PipeWire and WirePlumber.
    session = enter;
    session.insert(session.end(), {"env", "HOME=" + home.string(),
                                   "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                                   "DBUS_SESSION_BUS_ADDRESS=" + bus()});
    bus_ = start({"dbus-daemon", "--session", "--nofork", "--address=" + bus()}, "bus");
    ASSERT_TRUE(eventually([&] { return fs::exists(home / "bus"); }, 10s)) << bus_->output();
    pipewire_ = start({"pipewire"}, "pipewire");
    ASSERT_TRUE(eventually([&] { return fs::exists(home / "runtime/pipewire-0"); }, 10s))
        << pipewire_->output();
    wireplumber_ = start({"wireplumber"}, "wireplumber");
  }

  void TearDown() override {
    if (HasFailure()) {
      const auto keep = fs::path(ARTEFACT_DIR) / home.filename();
      fs::create_directories(keep);
      for (const auto& log :
           {"app.log", "pipewire.log", "wireplumber.log", "bus.log", "client/client.log",
            "v4l2-client/client.log", "runtime/io.vantorel.desktop.camera.log"}) {
        std::error_code ignored;
        fs::copy_file(home / log, keep / fs::path(log).filename(),
                      fs::copy_options::overwrite_existing, ignored);
      }
    }
    app.reset();
    client.reset();
    v4l2_client.reset();
    stop_running_from(home);
    wireplumber_.reset();
    pipewire_.reset();
    bus_.reset();
    fs::remove_all(home);
  }

  std::string bus() const { return "unix:path=" + (home / "bus").string(); }
  static std::string name() {
    const auto& p = GetParam();
    return std::string(p.suite) + (p.refusal ? std::string("-") + p.refusal : std::string());
  }

  // Starts a program of the system in the user's session.
  std::unique_ptr<testproc::Process> start(const std::vector<std::string>& argv,
                                           const std::string& name) {
    auto full = session;
    full.insert(full.end(), argv.begin(), argv.end());
    return std::make_unique<testproc::Process>(full, (home / (name + ".log")).string());
  }

  // Runs a shell script in the system as the user ($0, $1 … are `args`), by default outside their
  // session; its output.
  std::string in_system(const std::string& script, const std::vector<std::string>& args,
                        const std::vector<std::string>* via = nullptr) {
    auto argv = via != nullptr ? *via : enter;
    argv.insert(argv.end(), {"sh", "-c", script});
    argv.insert(argv.end(), args.begin(), args.end());
    return testproc::capture(argv);
  }

  // The libraries the system supplied to the installed bundle, by ldd inside the system.
  std::string what_the_system_supplied(const fs::path& bundle) {
    const auto ldd = home / "ldd.txt";
    in_system(
        "find \"$0\" -type f | while read -r f; do "
        "  head -c4 \"$f\" | grep -q ELF || continue; echo \"== $f ==\"; ldd \"$f\"; "
        "done > \"$1\" 2>&1",
        {bundle.string(), ldd.string()});
    return testproc::capture({"sh", "-c", "\"$0\" report \"$1\" \"$2\" 2>&1; echo rc=$?",
                              BUNDLE_CLOSURE, bundle.string(), ldd.string()});
  }

  fs::path root, home, downloaded;
  std::vector<std::string> enter;    // runs a command in the system as the user
  std::vector<std::string> session;  // the same, in the user's session (runtime folder, bus)
  std::unique_ptr<testproc::Process> bus_, pipewire_, wireplumber_;
  testproc::LiveKitServer server{LIVEKIT_SERVER_BIN};
  std::unique_ptr<App> app;
  std::unique_ptr<e2e::CameraClient> client, v4l2_client;
};

TEST_P(Portability, TheArchiveMovesItselfShowsThePageAndRelaysOnAFreshSystem) {
  const auto installed = home / "Applications/Vantorel.app";
  const auto installed_exe = installed / "Contents/MacOS/vantorel-desktop";
  AppOptions options;
  options.web_url = PAGE;
  options.executable = (downloaded / "Contents/MacOS/vantorel-desktop").string();
  options.wrapper = enter;
  options.env = {"DBUS_SESSION_BUS_ADDRESS=" + bus()};
  app = std::make_unique<App>(*display, home, std::move(options));

  // The copy in Downloads moves itself and starts the installed copy, which answers on the page.
  EXPECT_EQ(app->process().wait_exit(120s), 0) << app->log();
  ASSERT_TRUE(eventually([&] { return pid_running(installed_exe, installed) != 0; }, 60s))
      << app->log();
  auto& page = app->page();
  EXPECT_EQ(page.eval("location.href"), PAGE);
  const auto shot = display->screenshot("portability-" + name());
  // The page is drawn: the screen is not one or two flat colours.
  const auto colours = testproc::capture({"convert", shot.string(), "-format", "%k", "info:"});
  EXPECT_GT(std::stoi(colours), 16) << shot;

  // The web view's sandbox: on where namespaces work, its renderers confined by their seccomp
  // filter in a user namespace of their own; off under a refusal, which the log says.
  const auto app_log = [&] { return read_file(home / "app.log"); };
  if (GetParam().refusal == nullptr) {
    const auto app_pid = pid_running(installed_exe, installed);
    const auto user_ns = [](pid_t pid) {
      std::error_code error;
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/user", error).string();
    };
    int renderers = 0;
    for (const auto& [pid, exe] : running_from(installed)) {
      const auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
      if (exe.filename() != "QtWebEngineProcess" ||
          cmdline.find("--type=renderer") == std::string::npos) {
        continue;
      }
      ++renderers;
      const auto status = read_file("/proc/" + std::to_string(pid) + "/status");
      EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
      EXPECT_NE(user_ns(pid), user_ns(app_pid)) << "the renderer shares the app's user namespace";
    }
    EXPECT_GT(renderers, 0);
    EXPECT_NE(app_log().find("the web view runs with its sandbox"), std::string::npos) << app_log();
  } else {
    const std::string reason = std::string(GetParam().refusal) == "refused"
                                   ? "this system refuses user namespaces"
                                   : "this system gives user namespaces no privileges";
    EXPECT_NE(app_log().find("the web view runs without its sandbox: " + reason), std::string::npos)
        << app_log();
  }

  // The driver step makes the bundle's own daemon run, in the system.
  ASSERT_TRUE(eventually(
      [&] {
        return json::parse(page.invoke("vcam_status")["value"].get<std::string>())["driver"] ==
               "ready";
      },
      60s, 200ms))
      << read_file(home / "app.log");
  const auto daemon = installed / "Contents/Library/SystemExtensions/io.vantorel.desktop.camera";
  EXPECT_NE(pid_running(daemon, installed), 0);

  // Nothing records the microphone while nothing relays: the daemon's own nodes are no stream.
  EXPECT_EQ(testsound::recording_streams(session), std::vector<std::string>{});

  // A camera client of that system reads the placeholder, then the persona the app relays.
  ASSERT_EQ(page.invoke("tray_update", SIGNED_IN)["ok"], true);
  client = std::make_unique<e2e::CameraClient>(home / "client", session);
  ASSERT_TRUE(client->eventually_shows(shows_placeholder, 60s)) << client->log();
  // A program that knows only V4L2 devices, started through the launcher as a user starts a call
  // app. Where namespaces are refused the launcher runs it with the layer alone and says so:
  // GStreamer's v4l2src, which looks for the device file first, finds none then, and ffmpeg reads.
  auto through_launcher = session;
  through_launcher.insert(through_launcher.end(), {installed_exe.string(), "--with-camera"});
  v4l2_client = std::make_unique<e2e::CameraClient>(home / "v4l2-client", through_launcher,
                                                    e2e::Through::Launcher);
  const bool v4l2 = GetParam().refusal == nullptr;
  if (v4l2) {
    ASSERT_TRUE(v4l2_client->eventually_shows(shows_placeholder, 60s)) << v4l2_client->log();
    EXPECT_NE(v4l2_client->log().find("its only camera is Vantorel Camera"), std::string::npos)
        << v4l2_client->log();
  } else {
    EXPECT_TRUE(eventually(
        [&] {
          return v4l2_client->log().find(
                     "PipeWire's V4L2 layer alone: this system refuses user "
                     "namespaces") != std::string::npos;
        },
        30s))
        << v4l2_client->log();
    // ffmpeg opens the device without looking for its file first: the layer alone serves it.
    const auto picture = home / "ffmpeg.raw";
    const auto said = in_system(
        "\"$0\" --with-camera ffmpeg -loglevel error -f v4l2 -input_format bgra -i /dev/video0 "
        "-frames:v 1 -f rawvideo -y \"$1\" 2>&1; echo rc=$?",
        {installed_exe.string(), picture.string()}, &session);
    EXPECT_TRUE(said.ends_with("rc=0\n")) << said;
    const auto bytes = read_file(picture);
    ASSERT_EQ(bytes.size(), e2e::FRAME_BYTES) << said;
    EXPECT_TRUE(shows_placeholder(e2e::Frame{{bytes.begin(), bytes.end()}, {}})) << said;
  }

  // The check, as the user runs it: the camera is up, and Chromium (a desktop entry of the
  // user's) would see it through the launcher, once the desktop's camera portal is there (these
  // minimal systems have none).
  {
    fs::create_directories(home / ".local/share/applications");
    std::ofstream(home / ".local/share/applications/chromium.desktop")
        << "[Desktop Entry]\nType=Application\nName=Chromium\nExec=chromium %U\n";
    ASSERT_EQ(::chown((home / ".local").c_str(), 1000, 1000), 0);
    auto check = session;
    check.insert(check.end(),
                 {"sh", "-c", "\"$0\" --camera-check; echo rc=$?", installed_exe.string()});
    const auto said = testproc::capture(check);
    std::cout << said;
    EXPECT_NE(said.find("Vantorel Camera: up (PipeWire node serial "), std::string::npos) << said;
    EXPECT_NE(said.find("Chromium (chromium.desktop): as installed, no (its PipeWire camera "
                        "feature is off); with the launcher, once the camera portal can grant "
                        "access: vantorel-desktop --with-camera chromium.desktop"),
              std::string::npos)
        << said;
    EXPECT_TRUE(said.ends_with("rc=0\n")) << said;
  }
  std::vector<std::string> sim_argv{PERSONA_SIM_BIN, "run",      "--url", server.url(),
                                    "--room",        "session",  "--ice", "stun:127.0.0.1:3478",
                                    "--size",        "1280x720", "--tone"};
  testproc::Process sim(sim_argv, (home / "sim.log").string());
  ASSERT_TRUE(eventually([&] { return sim.output().find("published") != std::string::npos; }, 30s))
      << sim.output();
  auto started =
      page.invoke("vcam_start", json{{"wsUrl", server.url()}, {"token", token("session")}}.dump());
  ASSERT_TRUE(started["ok"].get<bool>()) << started;
  ASSERT_TRUE(client->eventually_shows([](auto& f) { return shows_persona(f, 0, 1280); }, 60s))
      << read_file(home / "app.log");
  client->save_latest("portability-persona-" + name());
  if (v4l2) {
    ASSERT_TRUE(
        v4l2_client->eventually_shows([](auto& f) { return shows_persona(f, 0, 1280); }, 60s))
        << v4l2_client->log();
    v4l2_client->save_latest("portability-v4l2-persona-" + name());
  }

  // The persona's voice reaches Vantorel Microphone in that system's PipeWire and session manager,
  // through the app's writer, which is linked to the microphone and to nothing else.
  EXPECT_TRUE(eventually(
      [&] {
        return testsound::writer_links(session).peers ==
               std::vector<std::string>{camera_contract::MICROPHONE_MEDIA_CLASS};
      },
      30s))
      << testing::PrintToString(testsound::writer_links(session).peers);
  const auto heard = testsound::record_microphone(home, 100, session);
  ASSERT_GE(heard.size(), 9600u);
  EXPECT_GT(testsound::strength(heard, persona::TONE_HZ), 20 * testsound::strength(heard, 1500));

  // The archive is the one users get: a release build, which says what it carries.
  auto version = enter;
  version.insert(version.end(), {installed_exe.string(), "--version"});
  const auto manifest = testproc::capture(version);
  EXPECT_TRUE(manifest.starts_with("Vantorel ")) << manifest;
  for (const char* line : {"a release build: development settings are ignored", "\nQt 6.",
                           ": Chromium ", ", security fixes to ", "\nLiveKit core: ",
                           "\nlibarchive ", "\nlibssl.so.3 from the Debian package libssl3 ",
                           "\nlibcurl.so.4 from the Debian package libcurl4 "}) {
    EXPECT_NE(manifest.find(line), std::string::npos) << line << "\n" << manifest;
  }

  // What the system had to supply, library by library; nothing missing.
  const auto supplied = what_the_system_supplied(installed);
  std::cout << "Debian " << name() << ": " << supplied;
  EXPECT_TRUE(supplied.ends_with("rc=0\n")) << supplied;

  // The AppArmor profile the approval would install reads as valid to Debian 13's parser (parsed
  // only, never loaded; Debian 12's parser predates `abi <abi/4.0>` and `userns,`).
  if (std::string(GetParam().suite) == "trixie") {
    const auto parsed = in_system(
        "\"$0\" --apparmor-profile > \"$1\" || exit; apparmor_parser -Q -K -T \"$1\" 2> "
        "\"$1.said\"; "
        "echo rc=$?; grep -v 'Cache read/write disabled' \"$1.said\"; cat \"$1\"",
        {installed_exe.string(), (home / "profile").string()});
    EXPECT_TRUE(parsed.starts_with("rc=0\n# ")) << "the parser said something:\n" << parsed;
    EXPECT_NE(parsed.find("profile io.vantorel.desktop-1000 \"" + installed_exe.string() + "\""),
              std::string::npos)
        << parsed;
  }
}

INSTANTIATE_TEST_SUITE_P(Debian, Portability,
                         ::testing::Values(System{"bookworm", nullptr}, System{"trixie", nullptr},
                                           System{"trixie", "refused"},
                                           System{"trixie", "no-privileges"}),
                         [](const auto& param) {
                           const std::string refusal =
                               param.param.refusal == nullptr ? ""
                               : std::string(param.param.refusal) == "refused"
                                   ? "_NamespaceRefused"
                                   : "_NoPrivilegeInside";
                           return std::string(param.param.suite) + refusal;
                         });

}  // namespace
}  // namespace shelltest
