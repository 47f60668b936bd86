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

#include "camera/placeholder.hpp"
#include "camera_client.hpp"
#include "harness.hpp"
#include "livekit/token.hpp"
#include "livekit_server.hpp"
#include "pipewire_env.hpp"

namespace shelltest {
namespace {

using namespace std::chrono_literals;
using testpic::near;
using testpic::Rgb;
using testproc::eventually;

constexpr char PAGE[] = "http://localhost:3000/";
constexpr char SIGNED_IN[] = R"({"state":{"status":null,"busy":false,"personas":[]}})";
constexpr Rgb BLACK{0, 0, 0};

Rgb rgb8(camera::Rgb c) {
  return {int(std::lround(c.r * 255)), int(std::lround(c.g * 255)), int(std::lround(c.b * 255))};
}

bool shows_placeholder(const e2e::Frame& f) {
  return near(f.at(20, 20), rgb8(camera::BACKGROUND), 6) &&
         near(f.at(640, 290), rgb8(camera::ACCENT), 12);
}

// The persona's four colours in a picture `width` wide starting at `left`, black beside it.
bool shows_persona(const e2e::Frame& f, int left, int width) {
  auto in_content = [&](std::uint32_t x, std::uint32_t y) { return f.at(int(x) + left, int(y)); };
  if (!testpic::shows_quadrants(in_content, width, 720, 24)) return false;
  for (const int y : {180, 540}) {
    // The picture's own edges, and the bars just beside them.
    if (near(f.at(left + 3, y), BLACK, 24) || near(f.at(left + width - 4, y), BLACK, 24)) {
      return false;
    }
    if (left > 0 &&
        (!near(f.at(left - 4, y), BLACK, 8) || !near(f.at(left + width + 3, y), BLACK, 8)))
      return false;
  }
  return true;
}

std::string token(const std::string& room) {
  return lk::mint_token({"devkey", "secret", "vantorel-desktop", room, false, true, std::nullopt});
}

std::string state_of(Page& page) {
  auto status = json::parse(page.invoke("vcam_status")["value"].get<std::string>());
  return status["vcam"]["state"];
}

// A private session bus for the processes started after it (WirePlumber, the portal, the
// browser and the app must share one: WirePlumber asks the portal's permission store which camera
// a portal client may see).
class SessionBus {
 public:
  SessionBus() {
    dir_ = testproc::make_temp_dir("vantorel-bus");
    daemon_ = std::make_unique<testproc::Process>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
        (dir_ / "bus.log").string());
    std::string address;
    if (!eventually(
            [&] {
              address = daemon_->output();
              return address.find('\n') != std::string::npos;
            },
            10s)) {
      throw std::runtime_error("dbus-daemon did not start: " + address);
    }
    address = address.substr(0, address.find('\n'));
    if (const char* was = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = was;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SessionBus() {
    if (previous_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    daemon_.reset();
    fs::remove_all(dir_);
  }

 private:
  fs::path dir_;
  std::unique_ptr<testproc::Process> daemon_;
  std::optional<std::string> previous_;
};

// Everything but the camera client: a session bus, LiveKit, PipeWire, the installed app, personas.
class Rig : public ::testing::Test {
 protected:
  Rig()
      : session_bus(std::make_unique<SessionBus>()),
        pipewire(testproc::PipeWireEnv::Bus::Inherited) {}

  void SetUp() override {
    home = fresh_home(::testing::UnitTest::GetInstance()->current_test_info()->name());
    installed = home / "Applications/Vantorel.app";
    fs::create_directories(installed.parent_path());
    fs::copy(BUNDLE_DIR, installed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void TearDown() override {
    if (HasFailure()) {  // the logs of every part, for the artefacts
      const auto keep = fs::path(ARTEFACT_DIR) / home.filename();
      fs::create_directories(keep);
      for (const auto& entry : fs::directory_iterator(home)) {
        if (entry.path().extension() == ".log") {
          fs::copy_file(entry.path(), keep / entry.path().filename(),
                        fs::copy_options::overwrite_existing);
        }
      }
    }
    app.reset();
    // The camera daemon the app started is not a child of this test.
    stop_running_from(home);
    fs::remove_all(home);
  }

  // Starts the installed app on the front end and waits until its camera is ready.
  void start_app() {
    AppOptions options;
    options.web_url = PAGE;
    options.executable = (installed / "Contents/MacOS/vantorel-desktop").string();
    options.env = {"XDG_RUNTIME_DIR=" + pipewire.dir().string()};
    app = std::make_unique<App>(*display, home, std::move(options));
    ASSERT_TRUE(eventually(
        [&] {
          return json::parse(
                     app->page().invoke("vcam_status")["value"].get<std::string>())["driver"] ==
                 "ready";
        },
        60s))
        << app->log();
  }

  // A persona joining the room with a picture of `size`; leaves after `leave_after` seconds.
  std::unique_ptr<testproc::Process> persona(const std::string& size, int leave_after = 0) {
    std::vector<std::string> argv{PERSONA_SIM_BIN, "run",     "--url", server.url(),
                                  "--room",        "session", "--ice", "stun:127.0.0.1:3478",
                                  "--size",        size};
    if (leave_after > 0) argv.insert(argv.end(), {"--leave-after", std::to_string(leave_after)});
    auto sim = std::make_unique<testproc::Process>(
        argv, (home / ("sim-" + size + "-" + std::to_string(sims++) + ".log")).string());
    EXPECT_TRUE(
        eventually([&] { return sim->output().find("published") != std::string::npos; }, 30s))
        << sim->output();
    return sim;
  }

  // The tray menu's camera line as the user reads it: the menu is opened on the tray icon, and the
  // screen beside the tray (top right) is read by OCR.
  static std::string tray_camera_line() {
    display->click_tray();
    const auto shot = display->screenshot("e2e-tray-menu");
    display->key("Escape");
    const auto crop = shot.parent_path() / "e2e-tray-menu-text.png";
    // The menu's information lines are grey: enlarged and made black and white for the OCR.
    testproc::capture({"convert", shot.string(), "-crop", "600x240+1000+0", "-colorspace", "Gray",
                       "-resize", "300%", "-threshold", "90%", crop.string()});
    std::istringstream text(testproc::capture({"tesseract", crop.string(), "-", "--psm", "6"}));
    for (std::string line; std::getline(text, line);) {
      const auto at = line.find("Camera:");
      if (at == std::string::npos) continue;
      line = "Vantorel " + line.substr(at);  // the product name's first letter is misread at times
      // OCR reads the ellipsis as dots, and may end a line with stray marks.
      if (const auto dots = line.find("..."); dots != std::string::npos) {
        line = line.substr(0, dots) + "\u2026";
      }
      while (!line.empty() && !std::isalnum(static_cast<unsigned char>(line.back())) &&
             !line.ends_with("\u2026")) {
        line.pop_back();
      }
      return line;
    }
    return "(no camera line in the menu: " + text.str() + ")";
  }

  void start_relay() {
    auto started = app->page().invoke(
        "vcam_start", json{{"wsUrl", server.url()}, {"token", token("session")}}.dump());
    ASSERT_TRUE(started["ok"].get<bool>()) << started;
  }

  std::unique_ptr<SessionBus> session_bus;  // before everything that uses it
  testproc::PipeWireEnv pipewire;
  testproc::LiveKitServer server{LIVEKIT_SERVER_BIN};
  fs::path home, installed;
  std::unique_ptr<App> app;
  int sims = 0;
};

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
        30s);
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
  // Chromium, headless, on the test page; its page driven over the DevTools protocol.
  std::unique_ptr<Page> open_browser() {
    const int web_port = testproc::free_port(SOCK_STREAM);
    web = std::make_unique<StaticServer>(web_port, E2E_WEB_DIR, home / "web.log");
    const int debug_port = testproc::free_port(SOCK_STREAM);
    chromium = std::make_unique<testproc::Process>(
        std::vector<std::string>{
            "chromium", "--headless=new", "--no-sandbox", "--enable-features=WebRtcPipeWireCamera",
            "--use-fake-ui-for-media-stream", "--remote-allow-origins=*",
            // loopback only: no background fetches, updates or sync
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-first-run", "--disable-default-apps", "--window-size=640,360",
            "--hide-scrollbars", "--user-data-dir=" + (home / "chromium").string(),
            "--remote-debugging-port=" + std::to_string(debug_port), "--enable-logging=stderr",
            "--vmodule=*pipewire*=2",
            "http://127.0.0.1:" + std::to_string(web_port) + "/camera.html"},
        (home / "chromium.log").string());
    auto page = std::make_unique<Page>(debug_port);
    eventually([&] { return page->eval("typeof window.openCamera") == "function"; }, 30s);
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

TEST_F(Browser, FindsTheCameraThroughThePortalAndShowsWhatItRelays) {
  start_app();
  portal = std::make_unique<CameraPortal>(home);
  auto page = open_browser();
  const auto opened = page->eval("openCamera()");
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
}

}  // namespace
}  // namespace shelltest
