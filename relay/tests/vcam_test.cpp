/*
 * Checks the relay's start, stop and status behaviour against fake rooms and recording or
 * discarding sinks. Most tests drive the coroutines on an io_context of their own, where nothing
 * runs until `settle` or `run` polls it, so the test decides the order of events. The exit tests
 * use a two-worker Runtime instead, because there the stop is issued from outside it. Results are
 * read from the published statuses, the calls that reached the sink, the log lines and the number
 * of closes on each fake room. The rules behind the cases are that a start first does what a stop
 * does, and that the latest call decides which room stays joined.
 */
#include "vcam/relay/vcam.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "relay/local_engine.hpp"
#include "support/relay_seams.hpp"
#include "vcam/runtime/runtime.hpp"

namespace vcam {
namespace {

using test::SinkCall;
using Calls = std::vector<SinkCall>;

const SinkCall IDLE{SinkCall::Kind::Idle};

// One relay with its outlets captured. The destructor's stop runs before any member is destroyed,
// so it can still publish into `published`, reach the sink and log. That stop has to be able to
// finish, so a test using the rig must not leave a room's close held.
struct VcamRig {
  asio::io_context context;
  std::shared_ptr<test::FakeRoomClient> client = std::make_shared<test::FakeRoomClient>();
  std::shared_ptr<test::SinkRecord> record = std::make_shared<test::SinkRecord>();
  Vcam vcam = local_vcam(client, std::make_unique<test::RecordingSink>(record));
  std::vector<VcamStatus> published;
  test::LogCapture logs;

  VcamRig() {
    // The callback keeps `this`, so a rig must stay where it was built. Registering does not
    // replay the current status: after a single stop the list holds one idle, not two.
    vcam.tap_status([this](const VcamStatus& s) { published.push_back(s); });
  }
  ~VcamRig() { (void)test::run(context, vcam.stop()); }

  Expected<> start() { return test::run(context, vcam.start("ws://127.0.0.1:7880", "token")); }
  void stop() { test::run(context, vcam.stop()); }
  // Returns a copy taken under the record's lock, so a test compares a fixed list even if the sink
  // is called again later.
  Calls calls() {
    std::lock_guard lock(record->mutex);
    return record->calls;
  }
  std::vector<std::string> infos() { return logs->texts(spdlog::level::info); }
  // The room of the last start, with a persona streaming 1920 x 1080 into it.
  void stream() {
    // Needs a start that succeeded, since `back()` on an empty list is undefined; callers assert
    // on `start()` first.
    auto room = client->rooms.back();
    auto track = room->new_video_track();
    room->emit(test::video_subscribed(track, "TR_1", test::persona()));
    // The subscription has to be handled before the frame is delivered; the second settle then
    // carries that frame on to the sink and the status.
    test::settle(context);
    track->deliver_solid(1920, 1080);
    test::settle(context);
  }
};

TEST(Vcam, StopOnAFreshControllerIdlesTheSinkAndStillWakesObservers) {
  VcamRig rig;
  // Subscribed before the stop, so the idle published over the initial idle counts as a change for
  // this observer.
  auto observer = rig.vcam.subscribe_status();
  rig.stop();
  EXPECT_EQ(rig.calls(), Calls{IDLE});
  EXPECT_EQ(rig.published, std::vector{VcamStatus::idle()});
  // No room was joined, so there is no "left room" line either.
  EXPECT_TRUE(rig.logs->lines().empty());
  EXPECT_TRUE(test::run(rig.context, observer.changed())) << "an equal value still wakes";
}

TEST(Vcam, StartJoinsWithAutomaticSubscriptionAndPublishesInOrder) {
  VcamRig rig;
  ASSERT_TRUE(rig.start());
  // The leading idle comes from the stop that every start performs, even when there is nothing to
  // leave.
  EXPECT_EQ(rig.published, (std::vector{VcamStatus::idle(), VcamStatus::connecting(),
                                        VcamStatus::waiting_for_persona()}));
  EXPECT_EQ(rig.client->urls, std::vector<std::string>{"ws://127.0.0.1:7880"});
  EXPECT_EQ(rig.client->tokens, std::vector<std::string>{"token"});
  EXPECT_TRUE(rig.client->last_options.auto_subscribe);
  EXPECT_EQ(rig.infos(), std::vector<std::string>{"vcam: joined room room-1"});
  EXPECT_EQ(rig.calls(), Calls{IDLE}) << "from the inner stop";

  rig.stream();
  EXPECT_EQ(rig.vcam.status(), VcamStatus::streaming(1920, 1080));
  EXPECT_EQ(rig.vcam.status().to_json().dump(),
            R"({"state":"streaming","source_width":1920,"source_height":1080})");
}

TEST(Vcam, StartWhileStreamingLeavesTheRoomFirst) {
  VcamRig rig;
  ASSERT_TRUE(rig.start());
  rig.stream();
  // Dropping what the first start produced leaves only the restart's statuses and log lines to
  // compare.
  rig.published.clear();
  rig.logs->clear();
  auto pushes_before = rig.record->count(SinkCall::Kind::Push);

  ASSERT_TRUE(rig.start());
  EXPECT_EQ(rig.published, (std::vector{VcamStatus::idle(), VcamStatus::connecting(),
                                        VcamStatus::waiting_for_persona()}));
  // The order matters: room-1 is left before room-2 is joined, so one relay is not in both at
  // once.
  EXPECT_EQ(rig.infos(), (std::vector<std::string>{"vcam: left room", "vcam: joined room room-2"}));
  EXPECT_EQ(rig.client->rooms[0]->closes(), 1);
  EXPECT_EQ(rig.record->count(SinkCall::Kind::Idle), 2u) << "one at the first start, one now";
  EXPECT_EQ(rig.calls().back(), IDLE);
  // Only the switch to idle reached the sink. The second room has no track yet, so the push count
  // stays where the first room left it.
  EXPECT_EQ(rig.record->count(SinkCall::Kind::Push), pushes_before);
}

TEST(Vcam, FailedStartReportsTheSameTextAsStatusAndResult) {
  VcamRig rig;
  rig.client->errors.push_back("engine: signal failure: 401 Unauthorized");
  auto started = rig.start();
  ASSERT_FALSE(started);
  // The client's error with a prefix in front. The same string must reach the caller through the
  // result and observers through the status.
  const std::string text = "could not join the room: engine: signal failure: 401 Unauthorized";
  EXPECT_EQ(started.error().message, text);
  EXPECT_EQ(rig.published,
            (std::vector{VcamStatus::idle(), VcamStatus::connecting(), VcamStatus::error(text)}));
  EXPECT_EQ(rig.vcam.status().to_json().dump(), R"({"state":"error","message":")" + text + R"("})");
  // A failed join is reported through the result and the status only, not through the log.
  EXPECT_TRUE(rig.logs->lines().empty());

  // The slot stayed empty: the next stop closes nothing and logs nothing.
  rig.published.clear();
  rig.stop();
  EXPECT_EQ(rig.published, std::vector{VcamStatus::idle()});
  EXPECT_TRUE(rig.logs->lines().empty());
}

TEST(Vcam, RoomThatEndsByItselfIsStillClosedByTheNextStop) {
  VcamRig rig;
  ASSERT_TRUE(rig.start());
  rig.stream();
  rig.client->rooms[0]->emit(room::Disconnected{"SERVER_SHUTDOWN"});
  test::settle(rig.context);
  // The disconnect alone brings the status back to idle, yet the relay still holds the room; the
  // stop below is what closes it and logs that it left.
  EXPECT_EQ(rig.vcam.status(), VcamStatus::idle());
  EXPECT_EQ(rig.logs->texts(spdlog::level::warn),
            std::vector<std::string>{"vcam: disconnected: SERVER_SHUTDOWN"});

  rig.logs->clear();
  rig.stop();
  EXPECT_EQ(rig.client->rooms[0]->closes(), 1);
  EXPECT_EQ(rig.infos(), std::vector<std::string>{"vcam: left room"});
}

TEST(Vcam, PoisonedSinkSkipsIdleSilentlyButStatusGoesOn) {
  VcamRig rig;
  rig.record->throw_on_idle = true;
  // The exception stays inside the relay: `run` would rethrow it here if the coroutine let it out.
  // The sink records the call before throwing, which accounts for the one IDLE expected at the
  // end.
  rig.stop();  // the idle throws: the lock is poisoned
  // With the sink working again, the silence that follows can only come from the poisoned lock,
  // not from further throws.
  rig.record->throw_on_idle = false;
  rig.published.clear();
  ASSERT_TRUE(rig.start());
  rig.stream();
  rig.stop();
  EXPECT_EQ(rig.calls(), Calls{IDLE}) << "nothing reached the sink after it threw";
  EXPECT_EQ(rig.vcam.status(), VcamStatus::idle());
  EXPECT_EQ(rig.published.size(), 5u);  // idle, connecting, waiting, streaming, idle
}

TEST(Vcam, CopiesControlTheSameRelay) {
  VcamRig rig;
  // A copy is another handle to the same state: a start through one shows in the other's status,
  // and a stop through the original closes the room the copy joined.
  Vcam copy = rig.vcam;
  ASSERT_TRUE(test::run(rig.context, copy.start("ws://a", "t")));
  EXPECT_EQ(rig.vcam.status(), VcamStatus::waiting_for_persona());
  rig.stop();
  EXPECT_EQ(copy.status(), VcamStatus::idle());
  EXPECT_EQ(rig.client->rooms[0]->closes(), 1);
}

// A client whose connects wait until the test lets them finish.
class GatedClient final : public room::RoomClient {
 public:
  asio::awaitable<Expected<room::Connection>> connect(std::string, std::string,
                                                      room::RoomOptions) override {
    auto [sender, receiver] = rt::make_queue<int>();
    // Gates are stored in the order of the calls, so `gates[n]` releases the connect that was
    // called n-th, counting from zero. The value pushed is ignored.
    gates.push_back(sender);
    auto receiver_owned = std::move(receiver);
    (void)co_await receiver_owned.next();
    // Rooms are numbered when a connect finishes, not when it is called. If gate 1 opens before
    // gate 0, the second caller gets room-1 at `rooms[0]` and the first caller gets room-2 at
    // `rooms[1]`.
    auto room = std::make_shared<test::FakeRoom>("room-" + std::to_string(rooms.size() + 1));
    rooms.push_back(room);
    co_return room::Connection{room, room->take_events()};
  }
  std::vector<rt::Sender<int>> gates;
  std::vector<std::shared_ptr<test::FakeRoom>> rooms;
};

TEST(Vcam, TheLastOfOverlappingCallsWinsAndNoRoomIsLeftJoined) {
  asio::io_context context;
  auto client = std::make_shared<GatedClient>();
  Vcam vcam = local_vcam(client, std::make_unique<NullSink>());
  auto first = asio::co_spawn(context, vcam.start("ws://a", "1"), asio::use_future);
  test::settle(context);
  auto second = asio::co_spawn(context, vcam.start("ws://b", "2"), asio::use_future);
  test::settle(context);
  // Both starts are inside `connect` at the same time, so a pending connect does not hold back a
  // later call.
  ASSERT_EQ(client->gates.size(), 2u);

  client->gates[1].push(1);  // the later start connects first
  test::settle(context);
  client->gates[0].push(1);  // then the earlier one
  test::settle(context);
  // Being superseded is not an error: the first start still reports success although its room is
  // closed again.
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(client->rooms.size(), 2u);
  // `rooms[1]` belongs to the first start, which connected last. It finds a newer call has taken
  // over and closes its own room, leaving the second start's `rooms[0]` joined.
  EXPECT_EQ(client->rooms[1]->closes(), 1) << "the superseded start left its room";
  EXPECT_EQ(client->rooms[0]->closes(), 0);
  EXPECT_EQ(vcam.status(), VcamStatus::waiting_for_persona());

  // A stop while a start is connecting wins too.
  auto third = asio::co_spawn(context, vcam.start("ws://c", "3"), asio::use_future);
  test::settle(context);
  (void)test::run(context, vcam.stop());
  // The stop has already completed by now, so the room that this gate yields arrives too late and
  // must be closed by the start itself.
  client->gates[2].push(1);
  test::settle(context);
  ASSERT_TRUE(third.get());
  EXPECT_EQ(client->rooms.back()->closes(), 1);
  EXPECT_EQ(vcam.status(), VcamStatus::idle());
}

// A stop that comes while a restart is still leaving the old room overtakes that restart: the
// restart neither connects nor publishes, so nothing it says can land after the stop's `idle`.
TEST(Vcam, AStopWaitingForTheSlotOvertakesARestartBeforeItConnects) {
  asio::io_context context;
  auto client = std::make_shared<test::FakeRoomClient>();
  Vcam vcam = local_vcam(client, std::make_unique<NullSink>());
  std::vector<VcamStatus> published;
  vcam.tap_status([&](const VcamStatus& s) { published.push_back(s); });
  ASSERT_TRUE(test::run(context, vcam.start("ws://a", "1")));
  // Keeps the close of room-1 pending, which stretches the moment between leaving the old room and
  // connecting to the next.
  client->rooms[0]->hold_close();

  auto restart = asio::co_spawn(context, vcam.start("ws://b", "2"), asio::use_future);
  test::settle(context);  // the restart is closing room-1, holding the slot
  auto stop = asio::co_spawn(context, vcam.stop(), asio::use_future);
  test::settle(context);  // the stop waits for the slot
  // Cleared while both calls are parked, so whatever is recorded from here on was published after
  // the close was released.
  published.clear();
  client->rooms[0]->release_close();
  ASSERT_TRUE(test::completes(context, restart));
  ASSERT_TRUE(test::completes(context, stop));

  EXPECT_TRUE(restart.get()) << "an overtaken start is not a failure";
  EXPECT_EQ(client->urls, std::vector<std::string>{"ws://a"}) << "the overtaken start connected";
  EXPECT_EQ(published, std::vector{VcamStatus::idle()});
  EXPECT_EQ(vcam.status(), VcamStatus::idle());
}

// The exit path waits for the room to close, but not forever.
TEST(Vcam, ExitStopGivesUpOnARoomThatNeverCloses) {
  test::LogCapture logs;
  rt::Runtime runtime(2);
  auto client = std::make_shared<test::FakeRoomClient>();
  Vcam vcam = local_vcam(client, std::make_unique<NullSink>());
  ASSERT_TRUE(runtime.block_on(vcam.start("ws://a", "t")));
  client->rooms[0]->hold_close();  // and never released

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop_before_exit(runtime, vcam, std::chrono::milliseconds(300)));
  // The bound is far above the 300 ms limit to allow for a slow machine; it only shows that the
  // wait ends.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(logs->texts(spdlog::level::warn),
            std::vector<std::string>{
                "vcam: the room did not close within 300 ms; quitting without waiting for it"});
  runtime.shutdown();
  client->rooms[0]->release_close();  // the stranded stop goes with the runtime
}

TEST(Vcam, ExitStopReturnsOnceTheRoomIsLeft) {
  rt::Runtime runtime(2);
  auto client = std::make_shared<test::FakeRoomClient>();
  Vcam vcam = local_vcam(client, std::make_unique<NullSink>());
  ASSERT_TRUE(runtime.block_on(vcam.start("ws://a", "t")));
  EXPECT_TRUE(stop_before_exit(runtime, vcam, std::chrono::seconds(5)));
  EXPECT_EQ(client->rooms[0]->closes(), 1);
  EXPECT_EQ(vcam.status(), VcamStatus::idle());
}

// The exit path: stop runs to completion from a plain thread while the runtime's workers relay.
TEST(Vcam, StopRunsToCompletionFromAPlainThread) {
  rt::Runtime runtime(2);
  auto client = std::make_shared<test::FakeRoomClient>();
  auto record = std::make_shared<test::SinkRecord>();
  Vcam vcam = local_vcam(client, std::make_unique<test::RecordingSink>(record));
  ASSERT_TRUE(runtime.block_on(vcam.start("ws://a", "t")));
  auto room = client->rooms[0];
  auto track = room->new_video_track();
  room->emit(test::video_subscribed(track, "TR", test::persona()));

  // Keep frames coming from another thread while stop runs.
  std::atomic<bool> feeding = true;
  std::thread feeder([&] {
    while (feeding) {
      track->deliver_solid(320, 240);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Waits until frames really reach the sink, so the stop interrupts a working relay and not one
  // still starting up.
  while (record->count(SinkCall::Kind::Push) < 3)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::thread exit_path([&] { runtime.block_on(vcam.stop()); });
  exit_path.join();
  auto calls_at_stop = record->count(SinkCall::Kind::Push);
  // The feeder delivers about every 2 ms, so this window offers up to some 50 further frames; a
  // relay still running would raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Must be cleared before the join, because the feeder loops until it sees false.
  feeding = false;
  feeder.join();
  EXPECT_EQ(record->count(SinkCall::Kind::Push), calls_at_stop) << "a pump wrote after stop";
  EXPECT_EQ(record->calls.back(), IDLE);
  EXPECT_EQ(vcam.status(), VcamStatus::idle());
  EXPECT_EQ(track->dropped(), 1);
}

TEST(NullSink, AcceptsEveryCanvasIncludingAnEmptyOne) {
  NullSink sink;
  std::vector<std::uint8_t> canvas(3'686'400);
  EXPECT_TRUE(sink.push_bgra(canvas, 5120));
  // An empty canvas is accepted with the same second argument as the full one, so this sink does
  // not check one against the other.
  EXPECT_TRUE(sink.push_bgra({}, 5120));
  sink.idle();
}

}  // namespace
}  // namespace vcam
