// The relay's room client over the LiveKit FFI core.
//
// `connect` joins with automatic subscription (and otherwise the client's defaults, unless
// `Settings` says more) and yields the room and its event stream: the four events the relay acts
// on, every other event as `OtherEvent`. A subscribed video track opens a stream of I420 pictures
// that wrap the library's frame buffers without copying; each buffer handle is dropped when its
// picture is consumed. A subscribed audio track opens a stream of 10 ms frames whose samples are
// copied out of the library's buffer as they arrive. Closing a room sends the disconnect request,
// waits for its answer, ends the event stream and drops the room's handles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "livekit/ffi.hpp"
#include "vcam/room/room.hpp"

namespace lk {

// What a room keeps of what its peers send, whatever they send.
// - Events waiting for the relay: at most MAX_QUEUED_ROOM_EVENTS (the oldest goes when more come);
//   events the relay does not act on are queued only while fewer than MAX_QUEUED_OTHER_EVENTS
//   wait, so their flood never pushes out a track's.
// - Participants' metadata: kept for participants that have some. A text longer than
//   MAX_METADATA_BYTES, one more participant's past MAX_KNOWN_PARTICIPANTS, or one whose entry
//   would take all entries past MAX_ALL_METADATA_BYTES, is kept as none (that participant is then
//   no persona). An entry costs its identity's bytes, its text's and METADATA_ENTRY_BYTES.
inline constexpr std::size_t MAX_QUEUED_ROOM_EVENTS = 1024;
inline constexpr std::size_t MAX_QUEUED_OTHER_EVENTS = 64;
inline constexpr std::size_t MAX_METADATA_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_ALL_METADATA_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t MAX_KNOWN_PARTICIPANTS = 4096;
inline constexpr std::size_t METADATA_ENTRY_BYTES = 64;  // what the map keeps beside the two texts

class LiveKitRoomClient final : public vcam::room::RoomClient {
 public:
  // Room options beyond the defaults (tests on loopback use them; the shipped app sets none).
  struct Settings {
    std::vector<std::string> ice_servers;  // replaces the list the server hands out
    std::optional<std::uint32_t> join_retries;
    std::optional<std::uint64_t> connect_timeout_ms;
  };

  explicit LiveKitRoomClient(std::shared_ptr<FfiClient> ffi, Settings settings = {})
      : ffi_(std::move(ffi)), settings_(std::move(settings)) {}

  [[nodiscard]] asio::awaitable<vcam::Expected<vcam::room::Connection>> connect(
      std::string url, std::string token, vcam::room::RoomOptions options) override;

  // The connect request with these options and `async_id`.
  [[nodiscard]] static proto::FfiRequest connect_request(const std::string& url,
                                                         const std::string& token,
                                                         bool auto_subscribe,
                                                         const Settings& settings,
                                                         std::uint64_t async_id);
  // Lets the library send the events of `room_handle` (it holds them until asked, and closes a
  // room that is never asked for).
  static void ready_for_events(FfiClient& ffi, std::uint64_t room_handle);

 private:
  std::shared_ptr<FfiClient> ffi_;
  Settings settings_;
};

// Frames of one audio stream: copies a received buffer's samples (its handle may go right after).
// Returns nullopt for a buffer that is empty or implausibly large.
[[nodiscard]] std::optional<vcam::room::AudioFrame> copy_audio(
    const proto::AudioFrameBufferInfo& info);

// Frames of one video stream: validates a received I420 buffer and wraps it as a picture that owns
// the buffer handle. Returns nullopt for a buffer that is not a consistent I420 picture.
[[nodiscard]] std::optional<vcam::room::I420Picture> wrap_i420(const proto::VideoBufferInfo& info,
                                                               OwnedHandle buffer);

}  // namespace lk
