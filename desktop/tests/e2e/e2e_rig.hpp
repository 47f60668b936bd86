// The rig of the whole-chain tests: a private session bus, a LiveKit server, a private PipeWire
// with WirePlumber, the app installed into a private home and started from there, persona
// simulators, and what a user sees of it (the camera's pictures, the tray's camera line).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "camera/placeholder.hpp"
#include "camera_client.hpp"
#include "livekit/token.hpp"
#include "shell/harness.hpp"
#include "support/livekit_server.hpp"
#include "support/pipewire_env.hpp"
#include "sync_clients.hpp"

namespace shelltest {

using namespace std::chrono_literals;
using testpic::near;
using testpic::Rgb;
using testproc::eventually;

constexpr char PAGE[] = "http://localhost:3000/";
constexpr char SIGNED_IN[] = R"({"state":{"status":null,"busy":false,"personas":[]}})";
constexpr Rgb BLACK{0, 0, 0};

inline Rgb rgb8(camera::Rgb c) {
  return {int(std::lround(c.r * 255)), int(std::lround(c.g * 255)), int(std::lround(c.b * 255))};
}

inline bool shows_placeholder(const e2e::Frame& f) {
  return near(f.at(20, 20), rgb8(camera::BACKGROUND), 6) &&
         near(f.at(640, 290), rgb8(camera::ACCENT), 12);
}

// The persona's four colours in a picture `width` wide starting at `left`, black beside it.
inline bool shows_persona(const e2e::Frame& f, int left, int width) {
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

inline std::string token(const std::string& room) {
  return lk::mint_token({"devkey", "secret", "vantorel-desktop", room, false, true, std::nullopt});
}

inline std::string state_of(Page& page) {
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

// The environment of a launch of `vantorel-desktop --with-camera` by the user of `home`: their
// home, and under the sanitizers no leak check at an early exit (the app's process-wide PipeWire
// session lives until exit, as the app's does).
inline std::vector<std::string> launcher_env(const fs::path& home) {
  std::vector<std::string> env{"HOME=" + home.string()};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    env.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
  }
  return env;
}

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
    // The relay process writes to the app's log; under the sanitizers a fault there ends only the
    // relay, so it is looked for here.
    if (app) {
      const auto log = app->log();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    }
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

  // Starts the installed app on the front end, with `env` added to its environment, and waits
  // until its camera is ready.
  void start_app(std::vector<std::string> env = {}) {
    AppOptions options;
    options.web_url = PAGE;
    options.executable = (installed / "Contents/MacOS/vantorel-desktop").string();
    options.env = std::move(env);
    options.env.push_back("XDG_RUNTIME_DIR=" + pipewire.dir().string());
    app = std::make_unique<App>(*display, home, std::move(options));
    ASSERT_TRUE(eventually(
        [&] {
          return json::parse(
                     app->page().invoke("vcam_status")["value"].get<std::string>())["driver"] ==
                 "ready";
        },
        60s, 200ms))
        << app->log();
  }

  // A persona joining the room with a picture of `size`; leaves after `leave_after` seconds. It
  // also sends its tone when asked.
  std::unique_ptr<testproc::Process> persona(const std::string& size, int leave_after = 0,
                                             bool tone = false) {
    std::vector<std::string> argv{PERSONA_SIM_BIN, "run",     "--url", server.url(),
                                  "--room",        "session", "--ice", "stun:127.0.0.1:3478",
                                  "--size",        size};
    if (leave_after > 0) argv.insert(argv.end(), {"--leave-after", std::to_string(leave_after)});
    if (tone) argv.push_back("--tone");
    auto sim = std::make_unique<testproc::Process>(
        argv, (home / ("sim-" + size + "-" + std::to_string(sims++) + ".log")).string());
    EXPECT_TRUE(
        eventually([&] { return sim->output().find("published") != std::string::npos; }, 30s))
        << sim->output();
    return sim;
  }

  // The persona published by the official LiveKit Python SDK (tools/sdk-persona): the simulator's
  // picture and tone through the SDK's own video and audio sources.
  std::unique_ptr<testproc::Process> sdk_persona(const std::string& size) {
    auto argv = e2e::sdk_persona_argv(server.url(), "session", size, 30);
    argv.push_back("--tone");
    auto sdk = std::make_unique<testproc::Process>(
        argv, (home / ("sdk-" + size + "-" + std::to_string(sims++) + ".log")).string());
    EXPECT_TRUE(
        eventually([&] { return sdk->output().find("published tone") != std::string::npos; }, 60s))
        << sdk->output();
    return sdk;
  }

  // The tray menu's camera line as the user reads it: the menu is opened on the tray icon, and the
  // screen beside the tray (top right) is read by OCR until the line is there (the menu draws
  // itself just after it opens), for at most 10 s.
  static std::string tray_camera_line() {
    display->click_tray();
    std::string line, text;
    eventually(
        [&] {
          text = read_screen_beside_tray();
          line = camera_line(text);
          return !line.empty();
        },
        10s, 200ms);
    display->key("Escape");
    return line.empty() ? "(no camera line in the menu: " + text + ")" : line;
  }

  // The text of the screen's top right corner, by OCR.
  static std::string read_screen_beside_tray() {
    const auto shot = display->screenshot("e2e-tray-menu");
    const auto crop = shot.parent_path() / "e2e-tray-menu-text.png";
    // The menu's information lines are grey: enlarged and made black and white for the OCR.
    testproc::capture({"convert", shot.string(), "-crop", "600x240+1000+0", "-colorspace", "Gray",
                       "-resize", "300%", "-threshold", "90%", crop.string()});
    return testproc::capture({"tesseract", crop.string(), "-", "--psm", "6"});
  }

  // The "... Camera: ..." line of an OCR text, mended where OCR misreads it; empty when there is
  // none.
  static std::string camera_line(const std::string& ocr) {
    std::istringstream text(ocr);
    for (std::string line; std::getline(text, line);) {
      const auto at = line.find("Camera:");
      if (at == std::string::npos) continue;
      line = "Vantorel " + line.substr(at);  // the product name's first letter is misread at times
      // OCR reads the ellipsis as dots, and may end a line with stray marks (but the error line
      // ends in a parenthesis).
      if (const auto dots = line.find("..."); dots != std::string::npos) {
        line = line.substr(0, dots) + "\u2026";
      }
      while (!line.empty() && !std::isalnum(static_cast<unsigned char>(line.back())) &&
             !line.ends_with("\u2026") && !line.ends_with(')')) {
        line.pop_back();
      }
      return line;
    }
    return "";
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

}  // namespace shelltest
