// The relay program's side of the channel, over a real socket pair with a stand-in engine: each way
// a session can end reaches the app as the relay's exit status, and what the app sends that is not
// the protocol ends the relay without throwing.
#include "relay/relay_service.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "vcam/relay/message_socket.hpp"
#include "vcam/runtime/event.hpp"

namespace vcam {
namespace {

namespace rp = relay_protocol;
using nlohmann::ordered_json;

// A joined room that publishes one picture size, then runs until it is cancelled or ended.
class StandInSession final : public JoinedSession {
 public:
  explicit StandInSession(const asio::any_io_executor& executor) : ended_(executor) {}
  std::string room_name() const override { return "room-1"; }
  asio::awaitable<void> run(std::shared_ptr<StatusPublisher> status,
                            rt::CancelToken cancel) override {
    ran = true;
    status->publish(VcamStatus::streaming(640, 480));
    auto registration = cancel.on_cancel([this] { ended_.set(); });
    co_await ended_.wait();
  }
  asio::awaitable<void> close() override {
    closed = true;
    co_return;
  }
  void end_room() { ended_.set(); }
  std::atomic<bool> closed{false}, ran{false};

 private:
  rt::Event ended_;
};

class StandInEngine final : public RelayEngine {
 public:
  explicit StandInEngine(rt::Runtime& runtime) : runtime_(runtime) {}
  asio::awaitable<Expected<std::shared_ptr<JoinedSession>>> join(std::string url,
                                                                 std::string) override {
    if (url == "ws://refused") co_return fail("no such room");
    session = std::make_shared<StandInSession>(runtime_.executor());
    co_return std::shared_ptr<JoinedSession>(session);
  }
  void idle() override { ++idles; }
  std::shared_ptr<StandInSession> session;
  std::atomic<int> idles{0};

 private:
  rt::Runtime& runtime_;
};

// One relay served on a thread of its own; the test is the app at the other end.
struct Served {
  Served() {
    auto ends = relay::MessageSocket::pair();
    app = std::move(ends->first);
    relay_end = std::move(ends->second);
    exit = std::async(std::launch::async,
                      [this] { return relay::serve_session(relay_end, engine, runtime); });
  }
  ~Served() { runtime.shutdown(); }
  ordered_json next() {
    auto message = app.receive();
    return message ? *message : ordered_json{{"receive failed", message.error().message}};
  }
  int exit_status() {
    if (exit.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return -1;
    return exit.get();
  }
  rt::Runtime runtime{2};
  StandInEngine engine{runtime};
  relay::MessageSocket app{-1}, relay_end{-1};
  std::future<int> exit;
};

const ordered_json START{{rp::START, {{rp::URL, "ws://room"}, {rp::TOKEN, "t"}}}};

// What the app may do at its end.
void send_stop(Served& served) {
  (void)served.app.send({{rp::STOP, ordered_json::object()}});
}
void close_the_apps_end(Served& served) {
  served.app = relay::MessageSocket(-1);
}

TEST(RelayService, EachWayASessionEndsReachesTheAppAsTheExitStatus) {
  struct Case {
    const char* name;
    void (*end)(Served&);
    int exit_status;
  };
  const Case cases[] = {
      {"stop", send_stop, rp::EXIT_STOPPED},
      {"the app's end closes", close_the_apps_end, rp::EXIT_STOPPED},
      {"SIGTERM shuts the reading side", [](Served& s) { ::shutdown(s.relay_end.fd(), SHUT_RD); },
       rp::EXIT_STOPPED},
      {"the room ends by itself", [](Served& s) { s.engine.session->end_room(); },
       rp::EXIT_ROOM_ENDED},
      {"a message that is not stop",
       [](Served& s) {
         (void)s.app.send({{"go", true}});
       },
       rp::EXIT_BROKE_PROTOCOL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served served;
    ASSERT_TRUE(served.app.send(START));
    EXPECT_EQ(served.next(), (ordered_json{{rp::JOINED, {{rp::ROOM, "room-1"}}}}));
    ASSERT_TRUE(served.app.send({{rp::GO, ordered_json::object()}}));
    EXPECT_EQ(served.next(),
              (ordered_json{{rp::STATUS, VcamStatus::streaming(640, 480).to_json()}}));
    c.end(served);
    EXPECT_EQ(served.exit_status(), c.exit_status);
    EXPECT_TRUE(served.engine.session->closed) << "the room was not left";
    EXPECT_EQ(served.engine.idles, 1);
  }
}

// Joined, the relay waits for the app's go: a start the app overtook is stopped before it, and
// nothing was relayed (the session never ran).
TEST(RelayService, NothingIsRelayedBeforeTheAppSaysGo) {
  struct Case {
    const char* name;
    void (*after_joined)(Served&);
    int exit_status;
  };
  const Case cases[] = {
      {"stop", send_stop, rp::EXIT_STOPPED},
      {"the app's end closes", close_the_apps_end, rp::EXIT_STOPPED},
      {"another message",
       [](Served& s) {
         (void)s.app.send({{rp::START, true}});
       },
       rp::EXIT_BROKE_PROTOCOL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served served;
    ASSERT_TRUE(served.app.send(START));
    EXPECT_EQ(served.next(), (ordered_json{{rp::JOINED, {{rp::ROOM, "room-1"}}}}));
    c.after_joined(served);
    EXPECT_EQ(served.exit_status(), c.exit_status);
    EXPECT_TRUE(served.engine.session->closed);
    EXPECT_FALSE(served.engine.session->ran) << "the session relayed before go";
    EXPECT_EQ(served.engine.idles, 1);
  }
}

TEST(RelayService, AStartItCannotUseEndsTheRelayWithoutAJoin) {
  struct Case {
    const char* name;
    ordered_json start;
    int exit_status;
    ordered_json answer;  // null: none
  };
  const Case cases[] = {
      {"an address of the wrong type",
       {{rp::START, {{rp::URL, 5}, {rp::TOKEN, "t"}}}},
       rp::EXIT_BROKE_PROTOCOL,
       nullptr},
      {"no token", {{rp::START, {{rp::URL, "ws://room"}}}}, rp::EXIT_BROKE_PROTOCOL, nullptr},
      {"start that is not an object", {{rp::START, "ws://room"}}, rp::EXIT_BROKE_PROTOCOL, nullptr},
      {"another first message",
       {{rp::STOP, ordered_json::object()}},
       rp::EXIT_BROKE_PROTOCOL,
       nullptr},
      {"a room the server refuses",
       {{rp::START, {{rp::URL, "ws://refused"}, {rp::TOKEN, "t"}}}},
       rp::EXIT_ROOM_ENDED,
       {{rp::FAILED, {{rp::ERROR, "no such room"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served served;
    ASSERT_TRUE(served.app.send(c.start));
    if (!c.answer.is_null()) {
      EXPECT_EQ(served.next(), c.answer);
    }
    EXPECT_EQ(served.exit_status(), c.exit_status);
    EXPECT_EQ(served.engine.session, nullptr);
  }
}

}  // namespace
}  // namespace vcam
