// The whole chain as a user relies on it: the persona simulator publishes into a LiveKit room, the
// installed app (under Xvfb, on the development front end) relays it, the camera daemon the app
// activated serves "Vantorel Camera" in a private PipeWire, and a GStreamer camera client reads
// it; then a browser (Debian's Chromium) finds the camera through the desktop's camera portal.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QByteArray>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vantorel/camera_contract.hpp>

#include "e2e_rig.hpp"
#include "support/microphone_client.hpp"
#include "support/pattern.hpp"
#include "support/sound.hpp"
#include "sync_clients.hpp"
#include "with_camera/desktop_entries.hpp"

namespace shelltest {
namespace {

class Chain : public Rig {};

TEST_F(Chain, TheCameraShowsThePersonaLetterboxedAndThePlaceholderWhenNobodyIsThere) {
  start_app();
  // Signed in, no session: the tray shows the camera line.
  ASSERT_EQ(app->page().invoke("tray_update", SIGNED_IN)["ok"], true);
  e2e::CameraClient client(home / "client");
  ASSERT_TRUE(client.eventually_shows(shows_placeholder, 30s)) << client.log();
  client.save_latest("e2e-placeholder");
  EXPECT_EQ(tray_camera_line(), "Vantorel Camera: placeholder");

  // 16:9 fills the canvas; the relay is asked for while the persona is already there.
  auto wide = persona("1280x720", 8);
  start_relay();
  ASSERT_TRUE(client.eventually_shows([](auto& f) { return shows_persona(f, 0, 1280); }, 30s))
      << app->log();
  client.save_latest("e2e-persona-16x9");
  EXPECT_EQ(state_of(app->page()), "streaming");
  EXPECT_EQ(tray_camera_line(), "Vantorel Camera: showing your persona");

  // The persona leaves: the placeholder within 1.1 s of its leaving.
  ASSERT_TRUE(eventually([&] { return wide->output().find("left") != std::string::npos; }, 30s));
  const auto left = fs::file_time_type::clock::now();
  ASSERT_TRUE(client.eventually_shows(shows_placeholder, 10s));
  const auto took = client.first_seen() - left;
  EXPECT_LE(took, 1100ms) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_TRUE(eventually([&] { return state_of(app->page()) == "waiting_for_persona"; }, 10s));
  EXPECT_EQ(tray_camera_line(), "Vantorel Camera: connecting\u2026");

  // It comes back, 4:3: black bars of 160 px either side.
  auto four_three = persona("640x480");
  ASSERT_TRUE(client.eventually_shows([](auto& f) { return shows_persona(f, 160, 960); }, 30s))
      << app->log();
  client.save_latest("e2e-persona-4x3");
  four_three.reset();

  // And portrait: 404 px wide in the middle.
  auto portrait = persona("720x1280");
  ASSERT_TRUE(client.eventually_shows([](auto& f) { return shows_persona(f, 438, 404); }, 30s))
      << app->log();
  client.save_latest("e2e-persona-portrait");

  // Quitting the app leaves the camera on the placeholder.
  display->click_tray();
  display->key("Up Return");  // "Quit Vantorel"
  EXPECT_EQ(app->process().wait_exit(30s), 0) << app->log();
  EXPECT_TRUE(client.eventually_shows(shows_placeholder, 10s));

  // A new start relays again.
  start_app();
  start_relay();
  EXPECT_TRUE(client.eventually_shows([](auto& f) { return shows_persona(f, 438, 404); }, 30s))
      << app->log();
}

// Programs that read V4L2 devices, started by the launcher as a user starts a call app
// (`vantorel-desktop --with-camera PROGRAM`): ffmpeg and GStreamer's v4l2src read the camera;
// one reads it right after its daemon was started again (a new node, a new serial); with the
// daemon not running the launcher starts it first; and a launcher whose camera is not installed
// starts nothing and says why.
TEST_F(Chain, V4l2ProgramsStartedThroughTheLauncherReadTheCamera) {
  // A Zoom-like call app of the user's: a V4L2 reader with a desktop entry.
  const auto zoom_picture = home / "zoom.raw";
  std::ofstream(home / "bin/zoom")
      << "#!/bin/sh\nexec ffmpeg -loglevel error -f v4l2 -input_format "
         "bgra -i /dev/video0 -frames:v 1 -f rawvideo -y '"
      << zoom_picture.string() << "'\n";
  fs::permissions(home / "bin/zoom", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(home / "data/applications");
  std::ofstream(home / "data/applications/Zoom.desktop")
      << "[Desktop Entry]\nType=Application\nName=Zoom\nExec=zoom %U\n"
         "Categories=Network;VideoConference;\n";
  start_app();
  const auto launcher = (installed / "Contents/MacOS/vantorel-desktop").string();
  const auto env = launcher_env(home);
  // ffmpeg reads one picture into `file` through the launcher `with`; what the launcher said.
  const auto ffmpeg_reads = [&](const std::string& with, const fs::path& file) {
    testproc::Process reader(
        {with, "--with-camera", "ffmpeg", "-loglevel", "error", "-f", "v4l2", "-input_format",
         "bgra", "-i", "/dev/video0", "-frames:v", "1", "-f", "rawvideo", "-y", file.string()},
        (home / (file.filename().string() + ".log")).string(), env);
    const auto status = reader.wait_exit(60s);
    return std::pair{status, reader.output()};
  };
  const auto placeholder_in = [](const fs::path& file) {
    const auto bytes = read_file(file);
    if (bytes.size() != e2e::FRAME_BYTES) return false;
    e2e::Frame frame{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), {}};
    return shows_placeholder(frame);
  };

  // Its "Zoom with Vantorel Camera" entry, which the app wrote, starts it with the camera.
  {
    const auto file = home / "data/applications/io.vantorel.desktop.with-camera.Zoom.desktop";
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }, 20s)) << app->log();
    const auto entry = desktop::with_camera::read_entry(file, file.filename());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "Zoom with Vantorel Camera");
    auto argv = desktop::with_camera::exec_argv(*entry, {});
    ASSERT_TRUE(argv) << argv.error().message;
    auto zoom_env = env;
    zoom_env.insert(zoom_env.end(),
                    {"XDG_DATA_HOME=" + (home / "data").string(),
                     "PATH=" + (home / "bin").string() + ":" + std::getenv("PATH")});
    testproc::Process zoom(*argv, (home / "zoom.log").string(), zoom_env);
    EXPECT_EQ(zoom.wait_exit(60s), 0) << zoom.output();
    EXPECT_TRUE(placeholder_in(zoom_picture)) << zoom.output();
  }

  auto [status, said] = ffmpeg_reads(launcher, home / "ffmpeg-1.raw");
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("through PipeWire's V4L2 layer: its only camera is Vantorel Camera"),
            std::string::npos)
      << said;
  EXPECT_TRUE(placeholder_in(home / "ffmpeg-1.raw")) << said;
  {
    auto wrapper = launcher_env(home);
    wrapper.insert(wrapper.begin(), "env");
    wrapper.insert(wrapper.end(), {launcher, "--with-camera"});
    e2e::CameraClient gst(home / "gst", wrapper, e2e::Through::Launcher);
    ASSERT_TRUE(gst.eventually_shows(shows_placeholder, 30s)) << gst.log();
  }

  // The daemon ends and the app starts it again: a new node, read at the next start.
  const auto daemon = installed / "Contents/Library/SystemExtensions/io.vantorel.desktop.camera";
  const pid_t first = pid_running(daemon, installed);
  ASSERT_NE(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually(
      [&] {
        return pid_running(daemon, installed) != 0 && pid_running(daemon, installed) != first;
      },
      20s));
  std::tie(status, said) = ffmpeg_reads(launcher, home / "ffmpeg-2.raw");
  EXPECT_EQ(status, 0) << said;
  EXPECT_TRUE(placeholder_in(home / "ffmpeg-2.raw")) << said;

  // Without the app, and with no daemon: the launcher starts the installed one.
  display->click_tray();
  display->key("Up Return");  // "Quit Vantorel"
  ASSERT_EQ(app->process().wait_exit(30s), 0) << app->log();
  app.reset();
  stop_running_from(installed);
  std::tie(status, said) = ffmpeg_reads(launcher, home / "ffmpeg-3.raw");
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("Vantorel Camera was not running: it was started."), std::string::npos)
      << said;
  EXPECT_TRUE(placeholder_in(home / "ffmpeg-3.raw")) << said;

  // A program outside any bundle has no camera to start: nothing runs, and it says why.
  stop_running_from(installed);
  std::tie(status, said) = ffmpeg_reads(VANTOREL_DESKTOP_BIN, home / "ffmpeg-4.raw");
  EXPECT_EQ(status, 1) << said;
  EXPECT_NE(said.find("vantorel: Vantorel Camera is not installed"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(home / "ffmpeg-4.raw"));
}

// "Vantorel Microphone" as call apps record it, through PipeWire and through the PulseAudio API:
// the persona's tone while the app relays the persona, and silence once the relay stops. Nothing
// but a call app ever records: the app's writer plays into the microphone, linked to it alone, and
// goes with the relay.
TEST_F(Chain, TheMicrophoneSaysThePersonasToneWhileTheAppRelaysIt) {
  pipewire.start_pulse();
  start_app();
  auto sim = persona("640x480", 0, /*tone=*/true);
  start_relay();
  ASSERT_TRUE(eventually([&] { return state_of(app->page()) == "streaming"; }, 30s)) << app->log();
  EXPECT_TRUE(eventually(
      [] {
        return testsound::writer_links().peers ==
               std::vector<std::string>{camera_contract::MICROPHONE_MEDIA_CLASS};
      },
      10s))
      << testing::PrintToString(testsound::writer_links().peers) << app->log();
  EXPECT_EQ(testsound::recording_streams(), std::vector<std::string>{});

  // Half a second of it at least (a client's cycles may be shorter than the microphone's), the
  // first second of the stream behind it.
  std::this_thread::sleep_for(1s);
  const auto heard = testsound::record_microphone(home, 200);
  ASSERT_GE(heard.size(), 24000u) << app->log();
  const double tone = testsound::strength(heard, persona::TONE_HZ);
  for (double other : {500.0, 1500.0, 3000.0}) {
    EXPECT_GT(tone, 20 * testsound::strength(heard, other)) << other << " Hz\n" << app->log();
  }
  EXPECT_GT(tone, 0.05) << "a quarter of full scale, with a gap a tenth of the time";

  // A PulseAudio client lists it among the sources by its name and records the same.
  const auto sources = testproc::capture({"pactl", "list", "sources"});
  EXPECT_NE(sources.find(std::string("Name: ") + camera_contract::MICROPHONE_NODE_NAME),
            std::string::npos)
      << sources;
  EXPECT_NE(sources.find("Description: Vantorel Microphone"), std::string::npos);
  const auto recorded = home / "parecord.raw";
  testproc::capture({"timeout", "2", "parecord",
                     std::string("--device=") + camera_contract::MICROPHONE_NODE_NAME, "--raw",
                     "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=20",
                     recorded.string()});
  std::vector<float> pulse_heard(fs::file_size(recorded) / sizeof(float));
  std::ifstream(recorded, std::ios::binary)
      .read(reinterpret_cast<char*>(pulse_heard.data()),
            std::streamsize(pulse_heard.size() * sizeof(float)));
  ASSERT_GE(pulse_heard.size(), 24000u);
  EXPECT_GT(testsound::strength(pulse_heard, persona::TONE_HZ),
            20 * testsound::strength(pulse_heard, 1500));

  // Roughly in step with the picture: how much later the microphone client hears each gap of the
  // tone than the camera client sees the pictures captured in the same second (a benchmark
  // measures it closely; here only a gross lag or lead fails).
  {
    e2e::CameraReader camera(home, vcam::Letterboxer::place(640, 480, 1280, 720),
                             e2e::Clock::now());
    e2e::MicrophoneReader microphone(home);
    std::this_thread::sleep_for(10s);
    const auto gaps = microphone.take();
    const auto pictures = camera.stamps.take().first;
    const auto offsets = e2e::sound_later_than_picture(gaps, pictures);
    ASSERT_GE(offsets.size(), 3u) << "seconds with both a gap and pictures: " << gaps.size()
                                  << " gaps, " << pictures.size() << " pictures";
    EXPECT_LE(std::abs(e2e::percentile(offsets, 0.5)), 150)
        << "sound later than picture, ms: " << testing::PrintToString(offsets);
  }

  ASSERT_EQ(app->page().invoke("vcam_stop")["ok"], true);
  EXPECT_TRUE(eventually([] { return testsound::writer_links().node == 0; }, 5s));
  EXPECT_EQ(testsound::recording_streams(), std::vector<std::string>{});
  const auto after = testsound::record_microphone(home, 50);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(std::count(after.begin(), after.end(), 0.0f), std::ptrdiff_t(after.size()));
}

// A persona that a publisher none of us wrote sends, the official LiveKit Python SDK: its picture
// reaches the camera letterboxed and its sound the microphone, roughly in step (the benchmark
// measures how closely; here only a gross lag or lead fails).
TEST_F(Chain, APersonaFromTheOfficialPythonSdkIsRelayedWithItsSoundInStep) {
  start_app();
  auto sdk = sdk_persona("640x480");
  start_relay();
  ASSERT_TRUE(eventually([&] { return state_of(app->page()) == "streaming"; }, 30s))
      << app->log() << sdk->output();
  std::this_thread::sleep_for(2s);
  e2e::CameraReader camera(home, vcam::Letterboxer::place(640, 480, 1280, 720), e2e::Clock::now());
  e2e::MicrophoneReader microphone(home);
  std::this_thread::sleep_for(10s);
  const auto gaps = microphone.take();
  const auto pictures = camera.stamps.take().first;
  ASSERT_GE(pictures.size(), 100u) << "pictures of the persona in 10 s";
  const auto offsets = e2e::sound_later_than_picture(gaps, pictures);
  ASSERT_GE(offsets.size(), 3u) << "seconds with both a gap and pictures: " << gaps.size()
                                << " gaps, " << pictures.size() << " pictures\n"
                                << sdk->output();
  EXPECT_LE(std::abs(e2e::percentile(offsets, 0.5)), 150)
      << "sound later than picture, ms: " << testing::PrintToString(offsets);
  ASSERT_EQ(app->page().invoke("vcam_stop")["ok"], true);
}

// A login as a session does it: neither app nor daemon runs, and the session starts the autostart
// entry the app wrote when it activated the camera (with GLib's launcher, as GNOME does). A camera
// client finds Vantorel Camera and reads the placeholder before the app runs; the app, started
// later, adopts that daemon (the same process), reports it ready and relays into it.
TEST_F(Chain, TheCameraIsThereFromLoginAndTheAppAdoptsIt) {
  start_app();
  const auto entry = home / "config/autostart/io.vantorel.desktop.camera.desktop";
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, 10s)) << app->log();
  const auto daemon = installed / "Contents/Library/SystemExtensions/io.vantorel.desktop.camera";
  // Logged out: nothing of ours runs.
  app.reset();
  stop_running_from(home);
  ASSERT_TRUE(eventually([&] { return pid_running(daemon, installed) == 0; }, 10s));

  // Logged in.
  EXPECT_EQ(testproc::capture({"sh", "-c", "gio launch \"$0\" 2>&1; echo rc=$?", entry.string()}),
            "rc=0\n");
  ASSERT_TRUE(eventually([&] { return pid_running(daemon, installed) != 0; }, 10s));
  const pid_t from_login = pid_running(daemon, installed);
  // A client that starts before the camera is published may stay unlinked: wait for it, as a
  // call app started after login finds it.
  ASSERT_TRUE(eventually(
      [] {
        for (const auto& node : testproc::PipeWireEnv::nodes()) {
          if (node["info"]["props"].value("node.name", "") == camera_contract::OUTPUT_NODE_NAME) {
            return true;
          }
        }
        return false;
      },
      20s));
  e2e::CameraClient client(home / "client");
  ASSERT_TRUE(client.eventually_shows(shows_placeholder, 30s)) << client.log();

  start_app();
  EXPECT_EQ(pid_running(daemon, installed), from_login) << "the app replaced the daemon";
  ASSERT_EQ(app->page().invoke("tray_update", SIGNED_IN)["ok"], true);
  auto wide = persona("1280x720");
  start_relay();
  EXPECT_TRUE(client.eventually_shows([](auto& f) { return shows_persona(f, 0, 1280); }, 30s))
      << app->log();
  EXPECT_EQ(pid_running(daemon, installed), from_login);
}

// The desktop's camera portal (with the gtk backend on our display) and the stored decision that
// lets unsandboxed programs use the camera, on the rig's session bus.
class CameraPortal {
 public:
  // Whether a name is owned on the session bus (asking does not start its service).
  static bool owned(const std::string& name) {
    return testproc::capture({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.NameHasOwner", name}) == "(true,)\n";
  }

  explicit CameraPortal(const fs::path& dir) {
    const std::vector<std::string> env{"DISPLAY=" + display->name(), "XDG_CURRENT_DESKTOP=GNOME"};
    // Services the bus starts on demand (the permission store, or a portal asked for early) see
    // the same display and PipeWire.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    testproc::capture({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                       "--object-path", "/org/freedesktop/DBus", "--method",
                       "org.freedesktop.DBus.UpdateActivationEnvironment",
                       "{'DISPLAY': '" + display->name() + "', 'XDG_CURRENT_DESKTOP': 'GNOME', " +
                           "'XDG_RUNTIME_DIR': '" + std::string(runtime ? runtime : "") + "'}"});
    backend_ = std::make_unique<testproc::Process>(
        std::vector<std::string>{"/usr/libexec/xdg-desktop-portal-gtk"},
        (dir / "portal-gtk.log").string(), env);
    // The portal looks for its backend once, at start: the backend must own its name by then.
    const bool backend =
        eventually([] { return owned("org.freedesktop.impl.portal.desktop.gtk"); }, 20s);
    if (!backend)
      throw std::runtime_error("the portal backend did not start:\n" + backend_->output());
    portal_ = std::make_unique<testproc::Process>(
        std::vector<std::string>{"/usr/libexec/xdg-desktop-portal"}, (dir / "portal.log").string(),
        env);
    const bool camera = eventually(
        [] {
          return owned("org.freedesktop.portal.Desktop") &&
                 testproc::capture({"gdbus", "introspect", "--session", "--dest",
                                    "org.freedesktop.portal.Desktop", "--object-path",
                                    "/org/freedesktop/portal/desktop"})
                         .find("org.freedesktop.portal.Camera") != std::string::npos;
        },
        30s, 200ms);
    if (!camera) {
      throw std::runtime_error("the camera portal did not come up:\n" + portal_->output() +
                               backend_->output());
    }
    testproc::capture({"gdbus", "call", "--session", "--dest",
                       "org.freedesktop.impl.portal.PermissionStore", "--object-path",
                       "/org/freedesktop/impl/portal/PermissionStore", "--method",
                       "org.freedesktop.impl.portal.PermissionStore.SetPermission", "devices",
                       "true", "camera", "", "['yes']"});
  }

 private:
  std::unique_ptr<testproc::Process> backend_, portal_;
};

class Browser : public Rig {
 protected:
  // The browser writes into the test's home until it ends: it goes before the home does.
  void TearDown() override {
    chromium.reset();
    web.reset();
    portal.reset();
    Rig::TearDown();
  }

  // How Chromium starts: as installed (the switch that lets it look for PipeWire cameras, the one
  // Electron apps take too, is off: it knows only V4L2 devices), or through Vantorel's launcher,
  // with a feature of the user's own that must stay.
  enum class Start { AsInstalled, ThroughTheLauncher };

  std::vector<std::string> browser_command(Start start, int web_port, int debug_port) {
    std::vector<std::string> argv;
    if (start == Start::ThroughTheLauncher) {
      argv = {(installed / "Contents/MacOS/vantorel-desktop").string(), "--with-camera"};
    }
    argv.insert(argv.end(),
                {"chromium", "--headless=new", "--no-sandbox",
                 start == Start::AsInstalled ? "--disable-features=WebRtcPipeWireCamera"
                                             : "--enable-features=ParallelDownloading",
                 "--use-fake-ui-for-media-stream", "--remote-allow-origins=*",
                 // loopback only: no background fetches, updates or sync, and no name resolves (its
                 // sign-in and update services are looked up even so)
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--no-first-run",
                 "--disable-default-apps", "--window-size=640,360", "--hide-scrollbars",
                 "--user-data-dir=" + (home / "chromium").string(),
                 "--remote-debugging-port=" + std::to_string(debug_port), "--enable-logging=stderr",
                 "--vmodule=*pipewire*=2",
                 "http://127.0.0.1:" + std::to_string(web_port) + "/camera.html"});
    return argv;
  }

  // Chromium, headless, on the test page; its page driven over the DevTools protocol.
  std::unique_ptr<Page> open_browser(Start start) {
    const int web_port = testproc::free_port(SOCK_STREAM);
    web = std::make_unique<StaticServer>(web_port, E2E_WEB_DIR, home / "web.log");
    const int debug_port = testproc::free_port(SOCK_STREAM);
    chromium =
        std::make_unique<testproc::Process>(browser_command(start, web_port, debug_port),
                                            (home / "chromium.log").string(), launcher_env(home));
    auto page = std::make_unique<Page>(debug_port);
    eventually([&] { return page->eval("typeof window.openCamera") == "function"; }, 30s, 200ms);
    return page;
  }

  // The colours the page's canvas holds at the quadrants' centres and at the placeholder's points.
  static json colours(Page& page) {
    return page.eval("colours([[320,180],[960,180],[320,540],[960,540],[20,20],[640,290]])");
  }
  static bool persona_in(const json& c) {
    for (int q = 0; q < 4; ++q) {
      if (!near(Rgb{c[q][0], c[q][1], c[q][2]}, testpic::QUADRANTS[q], 32)) return false;
    }
    return true;
  }
  static bool placeholder_in(const json& c) {
    return near(Rgb{c[4][0], c[4][1], c[4][2]}, rgb8(camera::BACKGROUND), 12) &&
           near(Rgb{c[5][0], c[5][1], c[5][2]}, rgb8(camera::ACCENT), 24);
  }

  std::unique_ptr<CameraPortal> portal;
  std::unique_ptr<StaticServer> web;
  std::unique_ptr<testproc::Process> chromium;
};

TEST_F(Browser, FindsTheCameraThroughThePortalOnlyThroughTheLauncherAndShowsWhatItRelays) {
  pipewire.start_pulse();  // the browser's sound goes through the PulseAudio API
  start_app();
  portal = std::make_unique<CameraPortal>(home);
  // As installed no request finds a camera, however long it asks: the switch the launcher adds is
  // what makes Vantorel Camera visible (this machine has no V4L2 device).
  {
    auto plain = open_browser(Start::AsInstalled);
    const auto until = std::chrono::steady_clock::now() + 10s;
    int refused = 0;
    while (std::chrono::steady_clock::now() < until) {
      try {
        FAIL() << "a camera without the switch: " << plain->eval("openCamera()");
      } catch (const std::exception& e) {
        ASSERT_NE(std::string(e.what()).find("NotFoundError"), std::string::npos) << e.what();
        ++refused;
      }
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_GE(refused, 10);
    // While it runs, a start through the launcher on its profile would only hand it a window
    // without the camera: the launcher says so and starts nothing.
    testproc::Process second(browser_command(Start::ThroughTheLauncher, 9, 9),
                             (home / "second.log").string(), launcher_env(home));
    EXPECT_EQ(second.wait_exit(30s), 1) << second.output();
    EXPECT_NE(second.output().find("vantorel: Chromium is already running (process "),
              std::string::npos)
        << second.output();
    plain.reset();
    chromium.reset();  // its profile is the next one's
  }
  auto page = open_browser(Start::ThroughTheLauncher);
  // The user's own feature stays, beside the camera's.
  const auto command_line = read_file("/proc/" + std::to_string(chromium->pid()) + "/cmdline");
  EXPECT_NE(command_line.find("--enable-features=ParallelDownloading,WebRtcPipeWireCamera"),
            std::string::npos)
      << command_line;
  // Chromium lists the portal's cameras on its own time: a first request may find none yet. A
  // request that finds no camera opens no stream, so asking again is safe.
  json opened;
  eventually(
      [&] {
        try {
          opened = page->eval("openCamera()");
          return true;
        } catch (const std::exception& e) {
          opened = json{{"error", e.what()}};
          return std::string(e.what()).find("NotFoundError") == std::string::npos;
        }
      },
      20s, 200ms);
  ASSERT_EQ(opened.value("label", ""), "Vantorel Camera") << opened << "\n"
                                                          << chromium->output().substr(0, 20000);
  EXPECT_EQ(opened["labels"], json::array({"Vantorel Camera"}));
  EXPECT_EQ(opened["width"], 1280);
  EXPECT_EQ(opened["height"], 720);
  EXPECT_EQ(opened["frameRate"], 30);

  auto save = [&](const std::string& name) {  // what the page drew from the video
    const auto url = page->eval("snapshot()").get<std::string>();
    const auto png =
        QByteArray::fromBase64(QByteArray::fromStdString(url.substr(url.find(',') + 1)));
    fs::create_directories(ARTEFACT_DIR);
    std::ofstream(fs::path(ARTEFACT_DIR) / (name + ".png"), std::ios::binary) << png.toStdString();
  };
  EXPECT_TRUE(eventually([&] { return placeholder_in(colours(*page)); }, 20s)) << colours(*page);
  save("browser-placeholder");

  auto sim = persona("1280x720");
  start_relay();
  EXPECT_TRUE(eventually([&] { return persona_in(colours(*page)); }, 30s))
      << colours(*page) << app->log();
  save("browser-persona");

  // The check names this machine's Chromium, which sees the camera through the launcher.
  {
    testproc::Process check(
        {(installed / "Contents/MacOS/vantorel-desktop").string(), "--camera-check"},
        (home / "check.log").string(), launcher_env(home));
    EXPECT_EQ(check.wait_exit(30s), 0) << check.output();
    EXPECT_NE(check.output().find("Chromium (chromium.desktop): as installed, no (its PipeWire "
                                  "camera feature is off); with the launcher, yes: "
                                  "vantorel-desktop --with-camera chromium.desktop"),
              std::string::npos)
        << check.output();
  }

  // Its microphones: Vantorel Microphone among them.
  const json microphones = page->eval("audioInputs()");
  EXPECT_TRUE(std::ranges::find(microphones, json("Vantorel Microphone")) != microphones.end())
      << microphones;
}

// Firefox, started from its "Firefox ESR with Vantorel Camera" menu entry as a user clicks it
// (the entry the installed app wrote for this machine's Firefox), finds "Vantorel Camera" through
// the portal in the profile the launcher made, and reads the placeholder. The page opens the
// camera by itself and reports over loopback: Firefox has no DevTools protocol of Chromium's.
TEST_F(Browser, FirefoxFromItsMenuEntryFindsTheCameraThroughThePortal) {
  start_app();
  portal = std::make_unique<CameraPortal>(home);
  const auto entry_file =
      home / "data/applications/io.vantorel.desktop.with-camera.firefox-esr.desktop";
  ASSERT_TRUE(eventually([&] { return fs::exists(entry_file); }, 20s)) << app->log();
  const auto entry = desktop::with_camera::read_entry(entry_file, entry_file.filename());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Firefox ESR with Vantorel Camera");

  // What the test adds to the profile the launcher makes (it keeps them): the page may use the
  // camera without asking, and nothing leaves loopback (every proxy is a closed local port, no
  // name is resolved here, no service of Firefox's own is asked).
  const auto profile = home / "data/io.vantorel.desktop/firefox";
  fs::create_directories(profile);
  std::ofstream(profile / "user.js") << R"(user_pref("media.navigator.permission.disabled", true);
user_pref("network.proxy.type", 1);
user_pref("network.proxy.http", "127.0.0.1");
user_pref("network.proxy.http_port", 9);
user_pref("network.proxy.ssl", "127.0.0.1");
user_pref("network.proxy.ssl_port", 9);
user_pref("network.proxy.socks", "127.0.0.1");
user_pref("network.proxy.socks_port", 9);
user_pref("network.proxy.socks_remote_dns", true);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.trr.mode", 5);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.prefetch-next", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.update.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("app.update.auto", false);
user_pref("app.normandy.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("browser.region.network.url", "");
user_pref("services.settings.server", "http://127.0.0.1:9/");
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("datareporting.policy.firstRunURL", "");
)";

  const int web_port = testproc::free_port(SOCK_STREAM);
  web = std::make_unique<StaticServer>(web_port, E2E_WEB_DIR, home / "web.log");
  auto argv = desktop::with_camera::exec_argv(
      *entry, {"http://127.0.0.1:" + std::to_string(web_port) + "/camera.html?report"});
  ASSERT_TRUE(argv) << argv.error().message;
  auto env = launcher_env(home);
  env.insert(env.end(), {"XDG_DATA_HOME=" + (home / "data").string(), "MOZ_HEADLESS=1"});
  chromium = std::make_unique<testproc::Process>(*argv, (home / "firefox.log").string(), env);

  // The newest report the page sent.
  const auto last_report = [&]() -> json {
    const auto log = read_file(home / "web.log");
    const auto at = log.rfind("GET /report?");
    if (at == std::string::npos) return nullptr;
    const auto start = at + 12;
    const auto text = log.substr(start, log.find(' ', start) - start);
    return json::parse(QUrl::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString(),
                       nullptr, false);
  };
  json report;
  const bool seen = eventually(
      [&] {
        report = last_report();
        if (!report.is_object() || !report.contains("colours")) return false;
        const auto& c = report["colours"];
        return near(Rgb{c[0][0], c[0][1], c[0][2]}, rgb8(camera::BACKGROUND), 12) &&
               near(Rgb{c[1][0], c[1][1], c[1][2]}, rgb8(camera::ACCENT), 24);
      },
      60s, 500ms);
  EXPECT_TRUE(seen) << report << "\n" << chromium->output().substr(0, 20000);
  EXPECT_EQ(report.value("label", ""), "Vantorel Camera") << report;
  EXPECT_NE(chromium->output().find("in a profile of Vantorel's own"), std::string::npos)
      << chromium->output();
  const auto user_js = read_file(profile / "user.js");
  EXPECT_NE(user_js.find("user_pref(\"media.webrtc.camera.allow-pipewire\", true);"),
            std::string::npos)
      << user_js;
}

}  // namespace
}  // namespace shelltest
