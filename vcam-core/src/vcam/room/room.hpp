// The room client as the relay sees it: the seam between the relay and a LiveKit client.
//
// `RoomClient::connect` joins a room and yields the room handle and its event stream. The relay
// reads the stream from one task; the client may push into it from any thread. Events the relay
// does not act on arrive as `OtherEvent` and are discarded. A remote video track opens a stream of
// decoded pictures, a remote audio track one of decoded sound; dropping a stream tells the client
// to stop delivering it.
//
// Threads: `connect` and `Room::close` are coroutines on the relay's runtime; the client completes
// them from whatever thread its library answers on.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vcam/expected.hpp"
#include "vcam/room/picture.hpp"
#include "vcam/runtime/async_queue.hpp"

namespace vcam::room {

enum class TrackKind : std::uint8_t { Unknown, Audio, Video };

// One decoded frame of a remote video track, in the client's buffer form.
class VideoFrame {
 public:
  VideoFrame() = default;
  VideoFrame(I420Picture picture, std::int64_t timestamp_us,
             std::chrono::steady_clock::time_point received_at = std::chrono::steady_clock::now())
      : picture_(std::move(picture)), timestamp_us_(timestamp_us), received_at_(received_at) {}

  // The frame's picture as I420. Cannot fail; the frame gives up its picture.
  [[nodiscard]] I420Picture to_i420() && { return std::move(picture_); }
  [[nodiscard]] std::int64_t timestamp_us() const { return timestamp_us_; }
  // When the client had it.
  [[nodiscard]] std::chrono::steady_clock::time_point received_at() const { return received_at_; }

 private:
  I420Picture picture_;
  std::int64_t timestamp_us_ = 0;
  std::chrono::steady_clock::time_point received_at_{};
};

using VideoStream = rt::Receiver<VideoFrame>;

// How long what a remote track delivers waited in the receiver so far, as the client counts it
// (totals since the track was subscribed; the difference of two readings over the difference of
// their counts is the mean of that stretch). For audio a count is a sample, for video a frame.
struct ReceiveDelays {
  double jitter_buffer_delay_s = 0;  // summed over what left the jitter buffer
  double jitter_buffer_target_s = 0;
  std::uint64_t jitter_buffer_emitted = 0;
  double processing_delay_s = 0;  // video: from the first packet in to the frame decoded
  std::uint64_t decoded = 0;
};

class RemoteVideoTrack {
 public:
  virtual ~RemoteVideoTrack() = default;
  // Opens the stream of decoded frames. It ends when the track ends (unpublished, unsubscribed,
  // room closed).
  [[nodiscard]] virtual VideoStream open_stream() = 0;
  // The receiver's delays so far; an error when the client cannot say.
  [[nodiscard]] virtual asio::awaitable<Expected<ReceiveDelays>> delays() {
    co_return fail("this track reports no delays");
  }
};

// One decoded frame of a remote audio track: `channels` interleaved 16-bit samples a frame,
// `sample_rate` frames a second, as the stream was asked for.
struct AudioFrame {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
};

using AudioStream = rt::Receiver<AudioFrame>;

class RemoteAudioTrack {
 public:
  virtual ~RemoteAudioTrack() = default;
  // Opens the stream of decoded audio, resampled and mixed to `sample_rate` and `channels` by the
  // client. It ends when the track ends.
  [[nodiscard]] virtual AudioStream open_stream(std::uint32_t sample_rate,
                                                std::uint32_t channels) = 0;
  // The receiver's delays so far; an error when the client cannot say.
  [[nodiscard]] virtual asio::awaitable<Expected<ReceiveDelays>> delays() {
    co_return fail("this track reports no delays");
  }
};

struct RemoteTrack {
  TrackKind kind = TrackKind::Unknown;
  std::shared_ptr<RemoteVideoTrack> video;  // set for video tracks only
  std::shared_ptr<RemoteAudioTrack> audio;  // set for audio tracks only
};

struct Participant {
  std::string identity;
  std::string metadata;  // the free-form text the server holds for the participant
};

struct Publication {
  std::string sid;
};

struct TrackSubscribed {
  RemoteTrack track;
  Publication publication;
  Participant participant;
};

struct TrackUnsubscribed {
  Publication publication;
  Participant participant;
};

struct TrackUnpublished {
  Publication publication;
  Participant participant;
};

struct Disconnected {
  std::string reason;  // the reason's name as the client spells it
};

struct OtherEvent {
  std::string kind;
};

using RoomEvent =
    std::variant<TrackSubscribed, TrackUnsubscribed, TrackUnpublished, Disconnected, OtherEvent>;
using RoomEvents = rt::Receiver<RoomEvent>;

class Room {
 public:
  virtual ~Room() = default;
  [[nodiscard]] virtual std::string name() const = 0;
  // Leaves the room and waits until that is done; ends the event stream and every video stream.
  // Its outcome is the client's; callers that do not care may ignore it.
  [[nodiscard]] virtual asio::awaitable<Expected<>> close() = 0;
};

struct RoomOptions {
  // Subscribe to every published track as soon as it appears.
  bool auto_subscribe = true;
};

struct Connection {
  std::shared_ptr<Room> room;
  RoomEvents events;
};

class RoomClient {
 public:
  virtual ~RoomClient() = default;
  // The client's default room options.
  [[nodiscard]] virtual RoomOptions default_options() const { return {}; }
  // Joins the room at `url` with `token`. The error's text is the client's own description of the
  // failure.
  [[nodiscard]] virtual asio::awaitable<Expected<Connection>> connect(std::string url,
                                                                      std::string token,
                                                                      RoomOptions options) = 0;
};

}  // namespace vcam::room
