// Stand-ins for the relay's seams: the room client, its tracks, and recording sinks. With the
// helpers that drive coroutines (drive.hpp).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "relay/sink/audio_sink.hpp"
#include "relay/sink/frame_sink.hpp"
#include "support/drive.hpp"
#include "vcam/relay/status.hpp"
#include "vcam/room/room.hpp"

namespace vcam::test {

// What the sink was asked to do, in order.
struct SinkCall {
  enum class Kind { Push, Idle } kind;
  // Both sizes stay 0 for an Idle, so any two Idle entries compare equal.
  std::size_t bytes = 0;
  std::size_t stride = 0;
  friend bool operator==(const SinkCall&, const SinkCall&) = default;
};

// Shared by the test and the sink through a shared_ptr, so it can still be read after the sink is
// gone. Hold `mutex` while touching the fields directly.
struct SinkRecord {
  std::mutex mutex;
  std::vector<SinkCall> calls;
  std::vector<std::uint8_t> last_canvas;
  std::deque<Expected<>> results;  // scripted push results; success once exhausted
  bool throw_on_idle = false;

  // Takes the mutex itself, so the caller must not already hold it. Each match adds 1: Push, Idle,
  // Push gives 2 for Push.
  std::size_t count(SinkCall::Kind kind) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto& c : calls) n += c.kind == kind;
    return n;
  }
};

class RecordingSink final : public FrameSink {
 public:
  explicit RecordingSink(std::shared_ptr<SinkRecord> record) : record_(std::move(record)) {}

  Expected<> push_bgra(std::span<const std::uint8_t> data, std::size_t stride) override {
    std::lock_guard lock(record_->mutex);
    // Recorded before the scripted result is looked at, so a push that returns an error still
    // counts and still replaces `last_canvas`.
    record_->calls.push_back({SinkCall::Kind::Push, data.size(), stride});
    record_->last_canvas.assign(data.begin(), data.end());
    if (record_->results.empty()) return {};
    auto result = std::move(record_->results.front());
    // Each push uses up one result: with a single error queued, the first push fails and the
    // second succeeds.
    record_->results.pop_front();
    return result;
  }

  void idle() override {
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back({SinkCall::Kind::Idle});
    // Thrown after the call is recorded, so the attempt still shows in `calls`; unwinding releases
    // the mutex.
    if (record_->throw_on_idle) throw std::runtime_error("sink broke");
  }

 private:
  std::shared_ptr<SinkRecord> record_;
};

// A video track whose stream the test feeds. It keeps one sender, so opening again redirects
// `deliver` to the newest stream.
class FakeVideoTrack final : public room::RemoteVideoTrack {
 public:
  room::VideoStream open_stream() override {
    auto [sender, receiver] = rt::make_queue<room::VideoFrame>();
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
    ++opened_;
    // The hook holds a bare `this`, so the track must still exist whenever it runs. It also locks
    // `mutex_`, so it must not run on a thread that already holds it.
    receiver.set_drop_hook([this] {
      std::lock_guard l(mutex_);
      ++dropped_;
    });
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(receiver);
  }

  // Delivers a picture to the open stream; false if none is open.
  bool deliver(room::I420Picture picture) {
    std::lock_guard lock(mutex_);
    return sender_.has_value() && sender_->push(room::VideoFrame(std::move(picture), 0));
  }
  bool deliver_solid(std::uint32_t w, std::uint32_t h) {
    // The same three numbers as persona::TOP_LEFT, the red quadrant.
    return deliver(room::I420Picture::solid(w, h, 81, 90, 240));
  }

  void end() {
    std::lock_guard lock(mutex_);
    // Closed, then forgotten: later deliveries return false, a second `end` does nothing, and a
    // new `open_stream` starts afresh.
    if (sender_) sender_->close();
    sender_.reset();
  }

  int opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  int dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  std::mutex mutex_;
  std::optional<rt::Sender<room::VideoFrame>> sender_;
  int opened_ = 0;
  int dropped_ = 0;
};

// An audio track whose stream the test feeds; remembers what it was asked for.
class FakeAudioTrack final : public room::RemoteAudioTrack {
 public:
  room::AudioStream open_stream(std::uint32_t sample_rate, std::uint32_t channels) override {
    auto [sender, receiver] = rt::make_queue<room::AudioFrame>();
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
    // Only the latest request is kept; the pair is 0, 0 until a stream is opened.
    asked_ = {sample_rate, channels};
    ++opened_;
    receiver.set_drop_hook([this] {
      std::lock_guard l(mutex_);
      ++dropped_;
    });
    return std::move(receiver);
  }

  // Delivers a frame to the open stream; false if none is open.
  bool deliver(std::vector<std::int16_t> samples, std::uint32_t rate = 48000,
               std::uint32_t channels = 1) {
    std::lock_guard lock(mutex_);
    // The frame carries the rate and channels given to `deliver`, not those in `asked_`, so a test
    // can send a format other than the one requested.
    return sender_.has_value() &&
           sender_->push(room::AudioFrame{std::move(samples), rate, channels});
  }

  int opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  int dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  std::pair<std::uint32_t, std::uint32_t> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::optional<rt::Sender<room::AudioFrame>> sender_;
  std::pair<std::uint32_t, std::uint32_t> asked_{0, 0};
  int opened_ = 0;
  int dropped_ = 0;
};

// What the audio sink was given: every push's samples, and a mark for each idle.
struct AudioRecord {
  std::mutex mutex;
  std::vector<std::vector<float>> pushes;
  int idles = 0;
};

class RecordingAudioSink final : public AudioSink {
 public:
  explicit RecordingAudioSink(std::shared_ptr<AudioRecord> record) : record_(std::move(record)) {}
  void push(std::span<const float> samples) override {
    std::lock_guard lock(record_->mutex);
    // One vector per push, so the test sees how the samples were divided as well as their values.
    record_->pushes.emplace_back(samples.begin(), samples.end());
  }
  void idle() override {
    std::lock_guard lock(record_->mutex);
    ++record_->idles;
  }

 private:
  std::shared_ptr<AudioRecord> record_;
};

// Has no lock of its own, unlike the tracks, so calls to it must not overlap between threads.
class FakeRoom final : public room::Room {
 public:
  explicit FakeRoom(std::string name) : name_(std::move(name)) {}

  std::string name() const override { return name_; }

  asio::awaitable<Expected<>> close() override {
    // Counted before the gate, so `closes()` already shows a close that is still being held.
    ++closes_;
    if (close_gate_) {
      // The gate moves into the coroutine and the member is cleared, so one `hold_close` delays
      // one close. With a hold set, the first close waits and a second goes straight through.
      auto gate = std::move(*close_gate_);
      close_gate_.reset();
      (void)co_await gate.next();
    }
    // Runs after the wait, so events and video tracks keep working while the close is held.
    end();
    co_return Expected<>{};
  }

  // The next close waits until `release_close` (forever without it).
  void hold_close() {
    auto [sender, receiver] = rt::make_queue<int>();
    close_release_ = std::move(sender);
    close_gate_ = std::move(receiver);
  }
  void release_close() {
    if (close_release_) close_release_->push(1);
  }

  room::RoomEvents take_events() {
    // Each call replaces the sender, so `emit` reaches only the newest stream.
    // FakeRoomClient::connect has already called this for the rooms it makes.
    auto [sender, receiver] = rt::make_queue<room::RoomEvent>();
    sender_ = std::move(sender);
    return std::move(receiver);
  }

  void emit(room::RoomEvent event) {
    // Without a stream, or after `end`, the event is silently dropped.
    if (sender_) sender_->push(std::move(event));
  }

  // Ends the event stream and every video track handed out (as leaving a room does).
  void end() {
    if (sender_) sender_->close();
    sender_.reset();
    for (auto& track : tracks_) track->end();
  }

  std::shared_ptr<FakeVideoTrack> new_video_track() {
    // The room keeps a reference, so the track lives at least as long as the room, even if the
    // test lets go of its own.
    tracks_.push_back(std::make_shared<FakeVideoTrack>());
    return tracks_.back();
  }

  int closes() const { return closes_; }

 private:
  std::string name_;
  std::optional<rt::Sender<room::RoomEvent>> sender_;
  std::vector<std::shared_ptr<FakeVideoTrack>> tracks_;
  std::optional<rt::Receiver<int>> close_gate_;
  std::optional<rt::Sender<int>> close_release_;
  int closes_ = 0;
};

// A client whose connections succeed with a new FakeRoom unless an error is scripted.
class FakeRoomClient final : public room::RoomClient {
 public:
  // The strings are taken by value because the coroutine may run after the caller's arguments are
  // gone.
  asio::awaitable<Expected<room::Connection>> connect(std::string url, std::string token,
                                                      room::RoomOptions options) override {
    // Noted before any scripted failure, so `urls` and `tokens` list every attempt, while `rooms`
    // lists only the successes.
    urls.push_back(url);
    tokens.push_back(token);
    last_options = options;
    if (!errors.empty()) {
      auto error = errors.front();
      errors.pop_front();
      co_return fail(error);
    }
    // Numbered by successes: after one scripted error, the next connection is still "room-1".
    auto room = std::make_shared<FakeRoom>("room-" + std::to_string(rooms.size() + 1));
    rooms.push_back(room);
    co_return room::Connection{room, room->take_events()};
  }

  std::deque<std::string> errors;
  std::vector<std::string> urls, tokens;
  std::vector<std::shared_ptr<FakeRoom>> rooms;
  // Starts with `auto_subscribe` off, so finding it on shows that a connect asked for it.
  room::RoomOptions last_options{.auto_subscribe = false};
};

inline room::Participant persona(std::string identity = "persona") {
  return {std::move(identity), R"({"role":"persona"})"};
}

// Only builds the value and sends nothing. The track is shared, so a test that keeps its pointer
// can go on delivering pictures to it.
inline room::TrackSubscribed video_subscribed(std::shared_ptr<FakeVideoTrack> track,
                                              std::string sid, room::Participant participant) {
  return {{room::TrackKind::Video, std::move(track)}, {std::move(sid)}, std::move(participant)};
}

}  // namespace vcam::test
