// The frame pump: moves the persona's video from the room to the frame sink.
//
// It takes at most one frame per `MIN_FRAME_INTERVAL` (by the time of acceptance, on the injected
// monotonic clock), holds it until `hold` (picture_hold.hpp) has passed since the client received
// it, letterboxes it into the camera canvas and pushes it under the sink lock. It
// publishes `streaming` (and logs it) with the first picture's size and whenever the size changes,
// at most once per SIZE_REPORT_INTERVAL: a peer that changes its size with every picture gives one
// status, one log line and one tray rebuild a second, each with the size of the moment. It logs a
// camera-output failure once per change of its text, and logs the recovery. It never calls `idle`
// and publishes nothing when it ends: whoever ended the feed does that.
//
// Ends when the frame stream ends or `cancel` is cancelled (at its wait for the next frame, or
// during a hold, which is at most MAX_PICTURE_HOLD; run it on a strand, which the hold's
// cancellable wait needs). A pump
// cancelled while it converts a frame drops that frame: it checks `cancel` under the sink lock, so
// nothing reaches the sink once the canceller has taken the lock after cancelling. Likewise it
// checks `cancel` under the status publisher's lock: a canceller that publishes after cancelling
// has the last word.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "relay/picture_hold.hpp"
#include "relay/sink/sink_slot.hpp"
#include "vcam/relay/status.hpp"
#include "vcam/room/room.hpp"
#include "vcam/runtime/cancel.hpp"
#include "vcam/runtime/clock.hpp"

namespace vcam {

inline constexpr std::chrono::nanoseconds MIN_FRAME_INTERVAL{25'000'000};
inline constexpr std::chrono::nanoseconds SIZE_REPORT_INTERVAL{1'000'000'000};

asio::awaitable<void> pump_frames(std::shared_ptr<room::RemoteVideoTrack> track,
                                  std::shared_ptr<SinkSlot> sink,
                                  std::shared_ptr<StatusPublisher> status,
                                  std::shared_ptr<const rt::MonotonicClock> clock,
                                  rt::CancelToken cancel,
                                  std::shared_ptr<const PictureHold> hold = nullptr);

}  // namespace vcam
