// Faults while the camera relays the persona, on the real parts: the LiveKit server dies, the
// server throws the persona out, the camera daemon is killed, PipeWire restarts. The app stays up,
// its status and tray follow, camera clients get the placeholder, and once the part is back the
// persona is relayed again. Each test ends by quitting the app, which under the sanitizers also
// fails on anything leaked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vantorel/camera_contract.hpp>

#include "e2e_rig.hpp"
#include "support/microphone_client.hpp"
#include "support/pattern.hpp"
#include "support/sound.hpp"

namespace shelltest {
namespace {

// How many lines of `log` hold both `a` and `b`.
std::size_t count_of(const std::string& log, const std::string& a, const std::string& b) {
  std::size_t n = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
  }
  return n;
}

class Faults : public Rig {
 protected:
  // The app relaying a 16:9 persona to a camera client; with `tone`, the persona's sound too.
  void stream(bool tone = false) {
    start_app();
    ASSERT_EQ(app->page().invoke("tray_update", SIGNED_IN)["ok"], true);
    sim = persona("1280x720", 0, tone);
    client = std::make_unique<e2e::CameraClient>(home / ("client-" + std::to_string(clients++)));
    start_relay();
    ASSERT_TRUE(relays_the_persona()) << app->log();
    ASSERT_EQ(state_of(app->page()), "streaming");
  }
  bool relays_the_persona() {
    return client->eventually_shows([](auto& f) { return shows_persona(f, 0, 1280); }, 30s);
  }
  bool becomes(const std::string& state, std::chrono::seconds timeout = 60s) {
    return eventually([&] { return state_of(app->page()) == state; }, timeout);
  }
  // The camera daemon the app started, from the installed bundle.
  pid_t daemon_pid() {
    return pid_running(installed / "Contents/Library/SystemExtensions/io.vantorel.desktop.camera",
                       installed / "Contents/Library");
  }
  pid_t app_pid() { return pid_running(installed / "Contents/MacOS/vantorel-desktop"); }
  // The relay process of the running session, or 0.
  pid_t relay_pid() { return pid_running(installed / "Contents/MacOS/vantorel-relay"); }
  std::string vcam_message() {
    auto status = json::parse(app->page().invoke("vcam_status")["value"].get<std::string>());
    return status["vcam"].value("message", "");
  }
  // Whether "Vantorel Camera" is on PipeWire for clients to find.
  static bool camera_published() {
    for (const auto& node : testproc::PipeWireEnv::nodes()) {
      if (node["info"]["props"].value("node.name", "") == camera_contract::OUTPUT_NODE_NAME) {
        return true;
      }
    }
    return false;
  }
  // Quitting from the tray; the process must end cleanly (and leak nothing under the sanitizers).
  void quit() {
    display->click_tray();
    display->key("Up Return");  // "Quit Vantorel"
    EXPECT_EQ(app->process().wait_exit(30s), 0) << app->log();
  }

  std::unique_ptr<testproc::Process> sim;
  std::unique_ptr<e2e::CameraClient> client;
  int clients = 0;
};

TEST_F(Faults, TheServerDyingEndsTheSessionAndANewStartRelaysAgain) {
  ASSERT_NO_FATAL_FAILURE(stream());
  server.kill_now();
  EXPECT_TRUE(becomes("idle")) << app->log();
  EXPECT_TRUE(client->eventually_shows(shows_placeholder, 10s));
  EXPECT_EQ(tray_camera_line(), "Vantorel Camera: placeholder");

  server.restart();
  sim = persona("1280x720");
  start_relay();
  EXPECT_TRUE(relays_the_persona()) << app->log();
  EXPECT_EQ(state_of(app->page()), "streaming");
  quit();
}

// The room runs in a relay process; the LiveKit core is never loaded into the app. When the relay
// dies (killed, or aborting as a panic in the core would), the app stays up and says so, camera
// clients get the placeholder within a second, the microphone falls silent, the tray follows, and
// the next start relays again.
TEST_F(Faults, AKilledRelayIsAnErrorWithThePlaceholderAndTheNextStartRelaysAgain) {
  ASSERT_NO_FATAL_FAILURE(stream(/*tone=*/true));
  const pid_t relay = relay_pid();
  ASSERT_NE(relay, 0);
  ASSERT_TRUE(eventually([] { return testsound::writer_links().node != 0; }, 10s))
      << "the relay writes the persona's sound into the microphone";
  const auto maps = [](pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/maps"); };
  EXPECT_EQ(maps(app_pid()).find("liblivekit_ffi"), std::string::npos)
      << "the app loaded the LiveKit core";
  EXPECT_NE(maps(relay).find("liblivekit_ffi"), std::string::npos);

  ::kill(relay, SIGKILL);
  EXPECT_TRUE(becomes("error", 10s)) << app->log();
  const auto seen = std::chrono::steady_clock::now();
  EXPECT_EQ(vcam_message(), "the relay stopped: killed by SIGKILL");
  EXPECT_TRUE(client->eventually_shows(shows_placeholder, 10s));
  EXPECT_LE(std::chrono::steady_clock::now() - seen, 1s) << "the placeholder came late";
  EXPECT_EQ(relay_pid(), 0);
  EXPECT_EQ(tray_camera_line(), "Vantorel Camera: error (open Vantorel)");
  // The microphone's writer went with the relay: the microphone is silent.
  EXPECT_EQ(testsound::writer_links().node, 0u);
  const auto heard = testsound::record_microphone(home, 100);
  ASSERT_FALSE(heard.empty());
  EXPECT_LT(testsound::strength(heard, persona::TONE_HZ), 0.001) << "the tone is still heard";

  start_relay();
  EXPECT_TRUE(relays_the_persona()) << app->log();
  EXPECT_EQ(state_of(app->page()), "streaming");
  EXPECT_NE(relay_pid(), 0);
  // Not even an app that is killed leaves its relay behind.
  ::kill(app_pid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return relay_pid() == 0; }, 5s)) << "a relay outlived the app";
  EXPECT_TRUE(client->eventually_shows(shows_placeholder, 10s));
}

// Builds made for tests let the relay abort once it relays, as a panic in the LiveKit core would.
// Signals reach the app, not its relay: Ctrl+C in the app's terminal (SIGINT to its process group)
// asks "Quit Vantorel?" while the relay goes on relaying, and "Cancel" leaves the session as it
// was. A logout's SIGTERM to every process of the app, and the app's death, make the relay leave
// the room (the server is told; it does not wait for the participant to time out).
TEST_F(Faults, SignalsReachTheAppAndTheRelayLeavesTheRoomWhenTheUserSessionEnds) {
  ASSERT_NO_FATAL_FAILURE(stream());
  ASSERT_EQ(app->page().invoke("tray_update",
                               R"({"state":{"status":"live","busy":false,"activePersonaId":"nova",)"
                               R"("personas":[{"id":"nova","name":"Nova"}]}})")["ok"],
            true);
  const pid_t relay = relay_pid();
  ASSERT_NE(relay, 0);
  EXPECT_NE(::getpgid(relay), ::getpgid(app_pid())) << "the relay is in the app's process group";
  EXPECT_EQ(::getsid(relay), relay) << "the relay has no session of its own";

  ::kill(-::getpgid(app_pid()), SIGINT);
  ASSERT_TRUE(eventually([&] { return display->windows("Quit Vantorel?").size() == 1; }, 10s))
      << app->log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(relay_pid(), relay);
  EXPECT_TRUE(relays_the_persona()) << "the relay stopped while the app was asking";
  display->keys(display->windows("Quit Vantorel?").at(0), "Escape");  // "Cancel"
  EXPECT_TRUE(eventually([&] { return display->windows("Quit Vantorel?").empty(); }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(relay_pid(), relay);
  EXPECT_EQ(state_of(app->page()), "streaming");
  EXPECT_TRUE(relays_the_persona());

  // A logout: SIGTERM to every process of the app at once.
  const auto left_by_request = [&] {
    return count_of(server.log(), "\"participant\": \"vantorel-desktop\"", "CLIENT_REQUEST_LEAVE");
  };
  const auto leaves_before = left_by_request();
  ::kill(app_pid(), SIGTERM);
  ::kill(relay, SIGTERM);
  EXPECT_EQ(app->process().wait_exit(30s), 0) << app->log();
  EXPECT_TRUE(eventually([&] { return relay_pid() == 0; }, 10s));
  EXPECT_TRUE(eventually([&] { return left_by_request() > leaves_before; }, 10s))
      << server.log().substr(server.log().size() > 20000 ? server.log().size() - 20000 : 0);

  // The app's death: the relay hears of it and leaves the room too.
  app.reset();
  start_app();
  start_relay();
  ASSERT_TRUE(relays_the_persona()) << app->log();
  const auto leaves_then = left_by_request();
  ::kill(app_pid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return relay_pid() == 0; }, 10s)) << "a relay outlived the app";
  EXPECT_TRUE(eventually([&] { return left_by_request() > leaves_then; }, 10s))
      << server.log().substr(server.log().size() > 20000 ? server.log().size() - 20000 : 0);
}

// Starts overtaken by a later start and a stop, again and again, as a page that changes its mind:
// once stop has answered, camera clients see no picture of the persona, and no relay is left.
TEST_F(Faults, OvertakenStartsRelayNothingAfterTheStopThatOvertookThem) {
  ASSERT_NO_FATAL_FAILURE(stream());
  const auto args = json{{"wsUrl", server.url()}, {"token", token("session")}}.dump();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto replies = app->page().eval(
        "Promise.all([window.vantorel.invoke('vcam_start', " + args +
        ").catch(e => 'refused'), window.vantorel.invoke('vcam_start', " + args +
        ").catch(e => 'refused'), window.vantorel.invoke('vcam_stop')]).then(r => r.length)");
    ASSERT_EQ(replies, 3);
    // Stop has answered: from now on only the placeholder.
    ASSERT_TRUE(client->eventually_shows(shows_placeholder, 2s)) << app->log();
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      const auto frame = client->latest();
      ASSERT_TRUE(frame);
      ASSERT_FALSE(shows_persona(*frame, 0, 1280)) << "a persona picture after stop's reply";
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(eventually([&] { return relay_pid() == 0; }, 5s)) << "a relay was left running";
    EXPECT_EQ(state_of(app->page()), "idle");
  }
  start_relay();
  EXPECT_TRUE(relays_the_persona()) << app->log();
  quit();
}

TEST_F(Faults, ARelayThatAbortsIsAnErrorAndTheAppStaysUp) {
  start_app({"VANTOREL_TEST_RELAY_ABORT_AT=streaming"});
  ASSERT_EQ(app->page().invoke("tray_update", SIGNED_IN)["ok"], true);
  sim = persona("1280x720");
  client = std::make_unique<e2e::CameraClient>(home / ("client-" + std::to_string(clients++)));
  start_relay();
  EXPECT_TRUE(becomes("error", 30s)) << app->log();
  EXPECT_EQ(vcam_message(), "the relay stopped: killed by SIGABRT");
  EXPECT_TRUE(client->eventually_shows(shows_placeholder, 10s));
  EXPECT_EQ(relay_pid(), 0);
  // The app answers as before: a stop is idle.
  const auto stopped = json::parse(app->page().invoke("vcam_stop")["value"].get<std::string>());
  EXPECT_EQ(stopped["vcam"]["state"], "idle");
  quit();
}

TEST_F(Faults, APersonaTheServerThrowsOutGivesThePlaceholderAndItsReturnIsRelayed) {
  ASSERT_NO_FATAL_FAILURE(stream());
  // As when the persona's network goes: the server removes the participant.
  const auto admin = lk::mint_token({.api_key = "devkey",
                                     .api_secret = "secret",
                                     .identity = "faults-admin",
                                     .room = "session",
                                     .room_admin = true});
  const auto answer = testproc::capture(
      {"curl", "-sS", "-X", "POST", "-H", "Authorization: Bearer " + admin, "-H",
       "Content-Type: application/json", "-d", R"({"room":"session","identity":"persona"})",
       "http://127.0.0.1:" + std::to_string(server.port()) +
           "/twirp/livekit.RoomService/RemoveParticipant"});
  ASSERT_EQ(answer, "{}") << answer;
  EXPECT_TRUE(becomes("waiting_for_persona", 30s)) << app->log();
  EXPECT_TRUE(client->eventually_shows(shows_placeholder, 10s));
  EXPECT_EQ(tray_camera_line(), "Vantorel Camera: connecting\u2026");

  // The persona comes back: relayed again without a new start.
  sim = persona("1280x720");
  EXPECT_TRUE(relays_the_persona()) << app->log();
  EXPECT_TRUE(becomes("streaming", 10s));
  quit();
}

// The app watches the daemon it started: a killed daemon is started again after a short pause, and
// the relay, which kept its room, goes on into the new one. Past five restarts within a minute the
// driver is "failed", with the daemon's last log line if it wrote one, and the tray says so, until
// the front end's install button starts over.
TEST_F(Faults, AKilledCameraDaemonIsStartedAgainAndTheRelayGoesOn) {
  ASSERT_NO_FATAL_FAILURE(stream());
  const pid_t first = daemon_pid();
  ASSERT_NE(first, 0);
  ::kill(first, SIGKILL);
  // Within 2 s a client finds the camera again; nobody asked for it.
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return daemon_pid() != 0 && daemon_pid() != first; }, 10s))
      << app->log();
  ASSERT_TRUE(eventually(camera_published, 10s));
  EXPECT_LE(std::chrono::steady_clock::now() - killed, 2s);
  client = std::make_unique<e2e::CameraClient>(home / ("client-" + std::to_string(clients++)));
  EXPECT_TRUE(relays_the_persona()) << app->log() << client->log();
  EXPECT_EQ(state_of(app->page()), "streaming");
  auto driver = [&] {
    return json::parse(app->page().invoke("vcam_status")["value"].get<std::string>());
  };
  EXPECT_EQ(driver()["driver"], "ready");

  // Four more restarts are allowed within the minute; the next death is one too many. Each daemon
  // is killed once the app has it in view (its activation reported it ready), as a crash would.
  auto readies = [&] {
    std::size_t n = 0;
    const auto log = app->log();
    for (auto at = log.find("camera extension: Ready"); at != std::string::npos;
         at = log.find("camera extension: Ready", at + 1)) {
      ++n;
    }
    return n;
  };
  app->page().eval(
      "window.__failed = 0; window.vantorel.listen('vcam-status', e => {"
      " if (e.payload.driver === 'failed') __failed++; }).then(() => true)");
  for (int restart = 2; restart <= 6; ++restart) {
    const pid_t running = daemon_pid();
    ASSERT_NE(running, 0) << "before kill " << restart << "\n" << app->log();
    const auto ready_before = readies();
    ::kill(running, SIGKILL);
    ASSERT_TRUE(eventually([&] { return daemon_pid() != running; }, 10s));
    if (restart <= 5) {
      // The pause before a restart doubles each time, 8 s before the fifth.
      ASSERT_TRUE(eventually([&] { return daemon_pid() != 0 && readies() > ready_before; }, 20s))
          << "restart " << restart << "\n"
          << driver().dump() << "\n"
          << app->log();
    }
  }
  ASSERT_TRUE(eventually([&] { return driver()["driver"] == "failed"; }, 10s)) << app->log();
  const std::string reason = driver()["driverMessage"];
  EXPECT_TRUE(reason.starts_with("Vantorel Camera stopped 6 times within a minute")) << reason;
  // Its last words, if the killed daemon said anything since it was watched (which words may be
  // quoted is the driver step's unit test's).
  EXPECT_TRUE(reason.ends_with("within a minute.") ||
              reason.find("; its last words: \"") != std::string::npos)
      << reason;
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(daemon_pid(), 0) << "started again past the bound";
  EXPECT_EQ(app->page().eval("window.__failed").get<int>(), 1);
  // The relay still has its room, but the tray must not tell the user the persona is showing.
  EXPECT_EQ(state_of(app->page()), "streaming");
  EXPECT_EQ(tray_camera_line(), "Vantorel Camera: error (open Vantorel)");

  // The install button starts over.
  const auto installed_again = app->page().invoke("vcam_install");
  EXPECT_TRUE(installed_again["ok"].get<bool>()) << installed_again;
  EXPECT_TRUE(eventually([&] { return driver()["driver"] == "ready"; }, 30s)) << app->log();
  EXPECT_TRUE(eventually(camera_published, 20s));
  client = std::make_unique<e2e::CameraClient>(home / ("client-" + std::to_string(clients++)));
  EXPECT_TRUE(relays_the_persona()) << app->log() << client->log();
  quit();
}

TEST_F(Faults, AfterPipeWireRestartsTheCameraComesBackByItself) {
  ASSERT_NO_FATAL_FAILURE(stream());
  const pid_t daemon = daemon_pid();
  client.reset();
  pipewire.restart();
  // The daemon connects again and publishes the camera afresh; the app's writer finds it again.
  EXPECT_TRUE(eventually(camera_published, 20s));
  client = std::make_unique<e2e::CameraClient>(home / ("client-" + std::to_string(clients++)));
  EXPECT_TRUE(relays_the_persona()) << app->log() << client->log();
  EXPECT_EQ(daemon_pid(), daemon);
  EXPECT_EQ(state_of(app->page()), "streaming");
  quit();
}

}  // namespace
}  // namespace shelltest
