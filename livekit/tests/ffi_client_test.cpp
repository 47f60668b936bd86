// The FFI client against stand-in entry points: what it does with the library's log records, with
// a panic of the library, and with a room that nobody holds any more. The stand-ins answer every
// request at once and let the test send events as the library would, from another thread.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "livekit/livekit_room_client.hpp"
#include "support/drive.hpp"

namespace {

using namespace std::chrono_literals;
namespace proto = lk::proto;

// The library as the client sees it: its four entry points.
namespace stand_in {

std::mutex mutex;
lk::FfiApi::Callback callback = nullptr;
bool capture_logs = false;
std::vector<proto::FfiRequest> requests;
std::vector<std::uint64_t> dropped;
std::map<std::uint64_t, std::string> responses;  // alive until their handle is dropped
std::uint64_t next_handle = 1000;
// Whether a handle was dropped while a request ran (requests take a moment when `slow`).
std::atomic<bool> slow{false};
std::atomic<int> requests_running{0};
std::atomic<bool> dropped_during_a_request{false};

void initialize(lk::FfiApi::Callback cb, bool capture, const char*, const char*) {
  callback = cb;
  capture_logs = capture;
}

std::uint64_t request(const std::uint8_t* data, std::size_t len, const std::uint8_t** res_ptr,
                      std::size_t* res_len) {
  ++requests_running;
  if (slow) std::this_thread::sleep_for(1ms);
  struct Done {
    ~Done() { --requests_running; }
  } done;
  proto::FfiRequest request;
  request.ParsePartialFromArray(data, static_cast<int>(len));
  proto::FfiResponse response;
  if (request.has_connect()) {
    response.mutable_connect()->set_async_id(request.connect().request_async_id());
  } else if (request.has_disconnect()) {
    response.mutable_disconnect()->set_async_id(request.disconnect().request_async_id());
  } else if (request.has_ready_for_room_event()) {
    response.mutable_ready_for_room_event();
  }
  std::lock_guard lock(mutex);
  requests.push_back(request);
  const auto id = next_handle++;
  auto& bytes = responses[id] = response.SerializePartialAsString();
  *res_ptr = reinterpret_cast<const std::uint8_t*>(bytes.data());
  *res_len = bytes.size();
  return id;
}

bool drop_handle(std::uint64_t id) {
  if (requests_running > 0) dropped_during_a_request = true;
  std::lock_guard lock(mutex);
  dropped.push_back(id);
  responses.erase(id);
  return true;
}

void dispose() {}

std::shared_ptr<const lk::FfiApi> api() {
  auto api = std::make_shared<lk::FfiApi>();
  api->initialize = initialize;
  api->request = request;
  api->drop_handle = drop_handle;
  api->dispose = dispose;
  return api;
}

// Sends `bytes` the way the library sends an event: through the callback, from a thread of its own.
void send(const std::string& bytes) {
  std::thread([&] {
    callback(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }).join();
}

void send(const proto::FfiEvent& event) {
  send(event.SerializePartialAsString());
}

bool was_dropped(std::uint64_t id) {
  std::lock_guard lock(mutex);
  return std::find(dropped.begin(), dropped.end(), id) != dropped.end();
}

// The async id of the newest connect request, once there is one.
std::optional<std::uint64_t> last_connect() {
  std::lock_guard lock(mutex);
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (it->has_connect()) return it->connect().request_async_id();
  }
  return std::nullopt;
}

}  // namespace stand_in

template <class Done>
bool run_until(asio::io_context& context, Done done) {
  for (int i = 0; i < 500; ++i) {
    vcam::test::settle(context);
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The library is initialised once per process, so the tests of one run share one client (ctest
// runs each in a process of its own; run together, the panic test comes last).
std::shared_ptr<lk::FfiClient> shared_client() {
  static auto client = lk::FfiClient::start(stand_in::api()).value();
  return client;
}

struct Rig {
  asio::io_context context;
  std::shared_ptr<lk::FfiClient> ffi = shared_client();
  lk::LiveKitRoomClient client{ffi};

  std::future<vcam::Expected<vcam::room::Connection>> begin_connect() {
    auto before = stand_in::last_connect();
    auto result =
        asio::co_spawn(context, client.connect("ws://127.0.0.1:1", "token", {}), asio::use_future);
    EXPECT_TRUE(run_until(context, [&] { return stand_in::last_connect() != before; }));
    return result;
  }

  // Joins a room whose handle is `room` (its local participant: `room` + 1).
  vcam::room::Connection connect(std::uint64_t room) {
    auto result = begin_connect();
    proto::FfiEvent answer;
    auto* connected = answer.mutable_connect();
    connected->set_async_id(*stand_in::last_connect());
    connected->mutable_result()->mutable_room()->mutable_handle()->set_id(room);
    connected->mutable_result()->mutable_room()->mutable_info()->set_name("stand-in");
    connected->mutable_result()->mutable_local_participant()->mutable_handle()->set_id(room + 1);
    stand_in::send(answer);
    EXPECT_TRUE(
        run_until(context, [&] { return result.wait_for(0ms) == std::future_status::ready; }));
    auto connection = result.get();
    EXPECT_TRUE(connection);
    return std::move(*connection);
  }
};

proto::FfiEvent log_batch() {
  proto::FfiEvent event;
  auto add = [&](proto::LogLevel level, const char* target, const char* message) {
    auto* record = event.mutable_logs()->add_records();
    record->set_level(level);
    record->set_target(target);
    record->set_message(message);
  };
  add(proto::LOG_INFO, "livekit::rtc_engine", "signal connected");
  add(proto::LOG_WARN, "livekit::rtc_engine", "reconnecting");
  add(proto::LOG_ERROR, "libwebrtc", "ice failed");
  add(proto::LOG_DEBUG, "livekit::room", "participant joined");
  add(proto::LOG_DEBUG, "livekit_ffi::server", "request");
  // The fields we do not show are passed over; a record without a target is the room client's.
  auto* located = event.mutable_logs()->mutable_records(3);
  located->set_module_path("livekit::room");
  located->set_file("src/room/mod.rs");
  located->set_line(812);
  add(proto::LOG_DEBUG, "", "no target");
  return event;
}

std::vector<std::string> lines(vcam::test::CaptureSink& sink, std::size_t count) {
  std::vector<std::string> out;
  if (!vcam::test::settle_until([&] { return sink.lines().size() >= count; })) return out;
  for (const auto& l : sink.lines()) {
    out.push_back(std::string(spdlog::level::to_string_view(l.level).data()) + " " + l.target +
                  ": " + l.text);
  }
  return out;
}

TEST(FfiClient, LibraryLogsGoThroughOurFilterUnderTheirOwnTargets) {
  vcam::test::LogCapture logs;  // the default filter
  Rig rig;
  EXPECT_TRUE(stand_in::capture_logs) << "the library would write to standard error by itself";

  stand_in::send(log_batch());
  EXPECT_EQ(lines(*logs, 2), (std::vector<std::string>{"warning livekit::rtc_engine: reconnecting",
                                                       "error libwebrtc: ice failed"}));

  // VANTOREL_LOG=info,livekit=debug shows the room client's own debug lines, and only those.
  logs->clear();
  auto sink = std::make_shared<vcam::test::CaptureSink>();
  vcam::log::configure(vcam::log::Filter::parse("info,livekit=debug"), {sink});
  stand_in::send(log_batch());
  EXPECT_EQ(lines(*sink, 5),
            (std::vector<std::string>{
                "info livekit::rtc_engine: signal connected",
                "warning livekit::rtc_engine: reconnecting", "error libwebrtc: ice failed",
                "debug livekit::room: participant joined", "debug livekit: no target"}));

  // A batch whose second record runs past its end: the first is logged, then a warning of ours.
  sink->clear();
  proto::LogBatch batch;
  auto* record = batch.add_records();
  record->set_level(proto::LOG_WARN);
  record->set_target("livekit::rtc_engine");
  record->set_message("reconnecting");
  const std::string records = batch.SerializeAsString() + "\x0a\x7f\x08\x01";
  ASSERT_LT(records.size(), 128u);
  stand_in::send(std::string("\x92\x01") + char(records.size()) + records);
  EXPECT_EQ(lines(*sink, 2),
            (std::vector<std::string>{
                "warning livekit::rtc_engine: reconnecting",
                "warning livekit: livekit: unreadable log records from the library"}));
}

TEST(FfiClient, ARoomNobodyHoldsIsGoneNotKeptByItsOwnRoute) {
  Rig rig;
  auto connection = rig.connect(500);
  EXPECT_FALSE(stand_in::was_dropped(500));
  connection.room.reset();
  EXPECT_TRUE(stand_in::was_dropped(500)) << "the room's handle outlived every holder";
  EXPECT_TRUE(stand_in::was_dropped(501));
}

// Inside a request the library starts watching the handles it names, and a drop of one at that
// moment makes it panic: our requests and handle drops never overlap, from any threads.
TEST(FfiClient, ARequestAndAHandleDropNeverOverlap) {
  auto ffi = shared_client();
  stand_in::slow = true;
  stand_in::dropped_during_a_request = false;
  auto requests = [&] {
    for (int i = 0; i < 100; ++i) {
      proto::FfiRequest request;
      request.mutable_ready_for_room_event();
      ASSERT_TRUE(ffi->request(request));  // its response's handle is dropped as it returns
    }
  };
  std::thread first(requests), second(requests);
  first.join();
  second.join();
  stand_in::slow = false;
  EXPECT_FALSE(stand_in::dropped_during_a_request);
}

// What a room keeps of what its peers send is bounded: a participant's metadata past its limit,
// past the room's total, or past the number of participants kept, counts as none (so that
// participant is no persona), and a flood of events the relay does not act on never pushes a
// track's event out of the queue.
TEST(FfiClient, WhatARoomKeepsOfItsPeersIsBounded) {
  Rig rig;
  constexpr std::uint64_t ROOM = 700;
  auto joined = rig.connect(ROOM);
  auto room_event = [] {
    proto::FfiEvent event;
    event.mutable_room_event()->set_room_handle(ROOM);
    return event;
  };
  auto arrive = [&](const std::string& identity, std::size_t metadata_bytes) {
    auto event = room_event();
    auto* info =
        event.mutable_room_event()->mutable_participant_connected()->mutable_info()->mutable_info();
    info->set_identity(identity);
    info->set_metadata(std::string(metadata_bytes, 'm'));
    stand_in::send(event);
  };
  auto leave = [&](const std::string& identity) {
    auto event = room_event();
    event.mutable_room_event()->mutable_participant_disconnected()->set_participant_identity(
        identity);
    stand_in::send(event);
  };
  // The metadata a track event carries for `identity`, as the relay gets it.
  auto seen_metadata = [&](const std::string& identity) -> std::size_t {
    auto event = room_event();
    auto* gone = event.mutable_room_event()->mutable_track_unpublished();
    gone->set_participant_identity(identity);
    gone->set_publication_sid("TR_" + identity);
    stand_in::send(event);
    for (;;) {
      auto next = asio::co_spawn(rig.context, joined.events.next(), asio::use_future);
      EXPECT_TRUE(
          run_until(rig.context, [&] { return next.wait_for(0ms) == std::future_status::ready; }));
      auto got = next.get();
      if (!got) return SIZE_MAX;
      if (auto* t = std::get_if<vcam::room::TrackUnpublished>(&*got)) {
        return t->participant.metadata.size();
      }
    }
  };

  struct Case {
    const char* name;
    std::size_t bytes;
    std::size_t kept;
  };
  for (const auto& c :
       {Case{"small", 20, 20}, Case{"at-the-limit", lk::MAX_METADATA_BYTES, lk::MAX_METADATA_BYTES},
        Case{"past-the-limit", lk::MAX_METADATA_BYTES + 1, 0}}) {
    SCOPED_TRACE(c.name);
    arrive(c.name, c.bytes);
    EXPECT_EQ(seen_metadata(c.name), c.kept);
    leave(c.name);
  }

  // The room's total, with what each entry costs beside its text: full with texts at the limit
  // and one that takes the rest, one more counts as none until one leaves.
  const auto cost = [](const std::string& identity, std::size_t bytes) {
    return identity.size() + bytes + lk::METADATA_ENTRY_BYTES;
  };
  std::size_t total = 0;
  std::vector<std::string> arrived;
  for (std::size_t i = 0;; ++i) {
    const auto identity = "p" + std::to_string(i);
    if (total + cost(identity, lk::MAX_METADATA_BYTES) > lk::MAX_ALL_METADATA_BYTES) break;
    arrive(identity, lk::MAX_METADATA_BYTES);
    total += cost(identity, lk::MAX_METADATA_BYTES);
    arrived.push_back(identity);
  }
  const std::size_t rest = lk::MAX_ALL_METADATA_BYTES - total - cost("rest", 0);
  arrive("rest", rest);
  EXPECT_EQ(seen_metadata("rest"), rest);
  arrived.emplace_back("rest");
  arrive("late", 10);
  EXPECT_EQ(seen_metadata("late"), 0u);
  leave("p0");
  arrive("late", 10);
  EXPECT_EQ(seen_metadata("late"), 10u);
  arrived.emplace_back("late");
  for (const auto& identity : arrived) leave(identity);

  // The number of participants kept: those without metadata take no place; one past
  // MAX_KNOWN_PARTICIPANTS with some counts as none until one leaves.
  for (std::size_t i = 0; i < lk::MAX_KNOWN_PARTICIPANTS + 100; ++i)
    arrive("quiet" + std::to_string(i), 0);
  for (std::size_t i = 0; i < lk::MAX_KNOWN_PARTICIPANTS; ++i) arrive("c" + std::to_string(i), 1);
  EXPECT_EQ(seen_metadata("c0"), 1u);
  arrive("crowd-late", 1);
  EXPECT_EQ(seen_metadata("crowd-late"), 0u);
  leave("c0");
  arrive("crowd-late", 1);
  EXPECT_EQ(seen_metadata("crowd-late"), 1u);

  // A flood of events the relay does not act on, then a track's: it arrives, behind at most
  // MAX_QUEUED_OTHER_EVENTS of the flood.
  for (int i = 0; i < 300; ++i) {
    auto event = room_event();
    event.mutable_room_event()->mutable_active_speakers_changed();
    stand_in::send(event);
  }
  auto event = room_event();
  event.mutable_room_event()->mutable_track_unpublished()->set_publication_sid("TR_after");
  stand_in::send(event);
  std::size_t others = 0;
  for (;;) {
    auto next = asio::co_spawn(rig.context, joined.events.next(), asio::use_future);
    ASSERT_TRUE(
        run_until(rig.context, [&] { return next.wait_for(0ms) == std::future_status::ready; }));
    auto got = next.get();
    ASSERT_TRUE(got) << "the track's event never came";
    if (std::holds_alternative<vcam::room::OtherEvent>(*got)) {
      ++others;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<vcam::room::TrackUnpublished>(*got));
    EXPECT_EQ(std::get<vcam::room::TrackUnpublished>(*got).publication.sid, "TR_after");
    break;
  }
  EXPECT_LE(others, lk::MAX_QUEUED_OTHER_EVENTS);
  EXPECT_GT(others, 0u);
}

TEST(FfiClient, APanicFailsEveryWaitAndEndsEveryRoom) {
  vcam::test::LogCapture logs;
  Rig rig;
  auto joined = rig.connect(600);
  auto waiting = rig.begin_connect();

  proto::FfiEvent panic;
  panic.mutable_panic()->set_message("index out of bounds");
  stand_in::send(panic);
  ASSERT_TRUE(run_until(rig.context, [&] {
    return waiting.wait_for(0ms) == std::future_status::ready;
  })) << "a call still waits after the library panicked";
  const std::string reason = "the LiveKit client library failed: index out of bounds";
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, reason);

  // The joined room's events end, as for a room the library closed.
  auto next = asio::co_spawn(rig.context, joined.events.next(), asio::use_future);
  ASSERT_TRUE(
      run_until(rig.context, [&] { return next.wait_for(0ms) == std::future_status::ready; }));
  EXPECT_FALSE(next.get().has_value());

  // Later calls fail at once.
  auto later = asio::co_spawn(rig.context, rig.client.connect("ws://127.0.0.1:1", "t", {}),
                              asio::use_future);
  ASSERT_TRUE(
      run_until(rig.context, [&] { return later.wait_for(0ms) == std::future_status::ready; }));
  auto refused = later.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, reason);
  EXPECT_EQ(
      logs->texts(spdlog::level::err),
      std::vector<std::string>{"livekit: fatal error in the client library: index out of bounds"});
}

}  // namespace
