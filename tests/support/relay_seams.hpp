// Stand-ins for the relay's seams, and helpers to drive coroutines deterministically on a
// single-threaded io_context owned by the test.
#pragma once

#include <spdlog/sinks/base_sink.h>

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

#include "vcam/log/log.hpp"
#include "vcam/relay/status.hpp"
#include "vcam/room/room.hpp"
#include "vcam/sink/audio_sink.hpp"
#include "vcam/sink/frame_sink.hpp"

namespace vcam::test {

// Runs ready handlers until nothing is left to run. Waits parked in the runtime's own primitives
// do not count as work for Asio, so without the guard the context would stop as soon as every task
// is parked, and handlers posted after that point would not run in this poll.
inline void settle(asio::io_context& context) {
  auto guard = asio::make_work_guard(context);
  context.restart();
  context.poll();
}

// Runs `work` on `context` until it completes; throws if it cannot complete without outside help.
// (A future's value is handed over on Asio's system executor, so it may land a moment after the
// coroutine finished.)
template <class T>
T run(asio::io_context& context, asio::awaitable<T> work) {
  auto result = asio::co_spawn(context, std::move(work), asio::use_future);
  for (int i = 0; i < 2000; ++i) {
    settle(context);
    if (result.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
      return result.get();
    }
  }
  throw std::runtime_error("coroutine did not complete");
}

// Whether a future of a coroutine spawned on `context` becomes ready (see `run`).
template <class T>
bool completes(asio::io_context& context, std::future<T>& result) {
  for (int i = 0; i < 200; ++i) {
    settle(context);
    if (result.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return true;
  }
  return false;
}

// Waits (up to 5 s) until `done()` holds, for work that other threads finish.
template <class Done>
bool settle_until(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// What the sink was asked to do, in order.
struct SinkCall {
  enum class Kind { Push, Idle } kind;
  std::size_t bytes = 0;
  std::size_t stride = 0;
  friend bool operator==(const SinkCall&, const SinkCall&) = default;
};

struct SinkRecord {
  std::mutex mutex;
  std::vector<SinkCall> calls;
  std::vector<std::uint8_t> last_canvas;
  std::deque<Expected<>> results;  // scripted push results; success once exhausted
  bool throw_on_idle = false;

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
    record_->calls.push_back({SinkCall::Kind::Push, data.size(), stride});
    record_->last_canvas.assign(data.begin(), data.end());
    if (record_->results.empty()) return {};
    auto result = std::move(record_->results.front());
    record_->results.pop_front();
    return result;
  }

  void idle() override {
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back({SinkCall::Kind::Idle});
    if (record_->throw_on_idle) throw std::runtime_error("sink broke");
  }

 private:
  std::shared_ptr<SinkRecord> record_;
};

class FakeVideoTrack final : public room::RemoteVideoTrack {
 public:
  room::VideoStream open_stream() override {
    auto [sender, receiver] = rt::make_channel<room::VideoFrame>();
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
    ++opened_;
    receiver.set_drop_hook([this] {
      std::lock_guard l(mutex_);
      ++dropped_;
    });
    return std::move(receiver);
  }

  // Delivers a picture to the open stream; false if none is open.
  bool deliver(room::I420Picture picture) {
    std::lock_guard lock(mutex_);
    return sender_.has_value() && sender_->push(room::VideoFrame(std::move(picture), 0));
  }
  bool deliver_solid(std::uint32_t w, std::uint32_t h) {
    return deliver(room::I420Picture::solid(w, h, 81, 90, 240));
  }

  void end() {
    std::lock_guard lock(mutex_);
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
    auto [sender, receiver] = rt::make_channel<room::AudioFrame>();
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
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
    record_->pushes.emplace_back(samples.begin(), samples.end());
  }
  void idle() override {
    std::lock_guard lock(record_->mutex);
    ++record_->idles;
  }

 private:
  std::shared_ptr<AudioRecord> record_;
};

class FakeRoom final : public room::Room {
 public:
  explicit FakeRoom(std::string name) : name_(std::move(name)) {}

  std::string name() const override { return name_; }

  asio::awaitable<Expected<>> close() override {
    ++closes_;
    if (close_gate_) {
      auto gate = std::move(*close_gate_);
      close_gate_.reset();
      (void)co_await gate.next();
    }
    end();
    co_return Expected<>{};
  }

  // The next close waits until `release_close` (forever without it).
  void hold_close() {
    auto [sender, receiver] = rt::make_channel<int>();
    close_release_ = std::move(sender);
    close_gate_ = std::move(receiver);
  }
  void release_close() {
    if (close_release_) close_release_->push(1);
  }

  room::RoomEvents take_events() {
    auto [sender, receiver] = rt::make_channel<room::RoomEvent>();
    sender_ = std::move(sender);
    return std::move(receiver);
  }

  void emit(room::RoomEvent event) {
    if (sender_) sender_->push(std::move(event));
  }

  // Ends the event stream and every video track handed out (as leaving a room does).
  void end() {
    if (sender_) sender_->close();
    sender_.reset();
    for (auto& track : tracks_) track->end();
  }

  std::shared_ptr<FakeVideoTrack> new_video_track() {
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
  asio::awaitable<Expected<room::Connection>> connect(std::string url, std::string token,
                                                      room::RoomOptions options) override {
    urls.push_back(url);
    tokens.push_back(token);
    last_options = options;
    if (!errors.empty()) {
      auto error = errors.front();
      errors.pop_front();
      co_return fail(error);
    }
    auto room = std::make_shared<FakeRoom>("room-" + std::to_string(rooms.size() + 1));
    rooms.push_back(room);
    co_return room::Connection{room, room->take_events()};
  }

  std::deque<std::string> errors;
  std::vector<std::string> urls, tokens;
  std::vector<std::shared_ptr<FakeRoom>> rooms;
  room::RoomOptions last_options{.auto_subscribe = false};
};

// Log lines captured from every target.
struct LogLine {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> texts(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                      std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Installs a capture sink with the default filter for the life of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    log::configure(log::Filter::parse(log::DEFAULT_FILTER), {sink_});
  }
  ~LogCapture() { log::configure(log::Filter::parse(log::DEFAULT_FILTER), {}); }
  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

inline room::Participant persona(std::string identity = "persona") {
  return {std::move(identity), R"({"role":"persona"})"};
}

inline room::TrackSubscribed video_subscribed(std::shared_ptr<FakeVideoTrack> track,
                                              std::string sid, room::Participant participant) {
  return {{room::TrackKind::Video, std::move(track)}, {std::move(sid)}, std::move(participant)};
}

}  // namespace vcam::test
