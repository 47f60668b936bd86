// Publishing into a room: what the persona simulator needs (and nothing the relay uses).
//
// `LocalRoom::join` connects as a publishing participant. Video is captured as I420 pictures whose
// buffer descriptor is checked before it reaches the library (a malformed one would abort the whole
// process inside it). All calls are coroutines on one runtime; `leave` disconnects and drops every
// handle.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "livekit/ffi.hpp"
#include "livekit/livekit_room_client.hpp"

namespace lk {

struct I420Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::uint32_t stride_y = 0, stride_u = 0, stride_v = 0;
};

// The buffer descriptor of `frame`, or an error saying what is inconsistent about it.
[[nodiscard]] vcam::Expected<proto::VideoBufferInfo> describe_i420(const I420Frame& frame);

class LocalRoom {
 public:
  [[nodiscard]] static asio::awaitable<vcam::Expected<std::unique_ptr<LocalRoom>>> join(
      std::shared_ptr<FfiClient> ffi, std::string url, std::string token,
      LiveKitRoomClient::Settings settings);
  ~LocalRoom();

  // Names the stream that every track published from now on belongs to: a server that syncs
  // streams gives the audio and video of one stream name one stream id, and receivers then keep
  // them in step themselves. Empty (the default): no stream name.
  void set_stream(std::string name) { stream_ = std::move(name); }

  // Publishes a camera video track (VP8, no simulcast) fed by `capture`; returns its sid.
  [[nodiscard]] asio::awaitable<vcam::Expected<std::string>> publish_video(std::uint32_t width,
                                                                           std::uint32_t height);
  // Publishes one more video track fed by the same source as the camera track (a participant with
  // many video tracks); returns its sid. publish_video must have run.
  [[nodiscard]] asio::awaitable<vcam::Expected<std::string>> publish_another_video();
  // Publishes a microphone track (48 kHz mono), silent until `capture_audio` feeds it; returns its
  // sid.
  [[nodiscard]] asio::awaitable<vcam::Expected<std::string>> publish_audio();
  // Sends 16-bit samples to the published microphone track (48 kHz mono); returns once the library
  // has taken them.
  [[nodiscard]] asio::awaitable<vcam::Expected<>> capture_audio(
      std::span<const std::int16_t> samples);
  [[nodiscard]] asio::awaitable<vcam::Expected<>> unpublish(std::string sid);
  // Sends one picture to the published video track.
  [[nodiscard]] vcam::Expected<> capture(const I420Frame& frame);
  asio::awaitable<void> leave();

 private:
  LocalRoom(std::shared_ptr<FfiClient> ffi, OwnedHandle room, OwnedHandle local)
      : ffi_(std::move(ffi)), room_(std::move(room)), local_(std::move(local)) {}
  asio::awaitable<vcam::Expected<std::string>> publish(std::uint64_t track_handle,
                                                       proto::TrackSource source);

  std::shared_ptr<FfiClient> ffi_;
  OwnedHandle room_;
  OwnedHandle local_;
  OwnedHandle video_source_, video_track_, audio_source_, audio_track_;
  std::vector<OwnedHandle> publications_;
  std::vector<OwnedHandle> more_video_tracks_;
  std::string stream_;
};

}  // namespace lk
