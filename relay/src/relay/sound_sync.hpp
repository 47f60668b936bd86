// The task that keeps the persona's picture in step with its sound while both are relayed: once a
// second it reads the receiver's delays of both tracks and what the microphone's writer keeps,
// steps the hold's controller (picture_hold.hpp) and leaves the picture's hold in `hold` and the
// sound's with the sink. It logs the hold when it first settles and once a minute after, and at
// every step at debug level (target "vcam_core::sync").
//
// Runs on a strand of its own: its waits end when `cancel` is cancelled. It sets nothing after
// that: whoever cancels it sets both holds back to 0.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "relay/picture_hold.hpp"
#include "relay/sink/audio_sink.hpp"
#include "vcam/room/room.hpp"
#include "vcam/runtime/cancel.hpp"

namespace vcam {

asio::awaitable<void> keep_in_step(std::shared_ptr<room::RemoteAudioTrack> audio,
                                   std::shared_ptr<room::RemoteVideoTrack> video,
                                   std::shared_ptr<AudioSink> sink,
                                   std::shared_ptr<PictureHold> hold, rt::CancelToken cancel);

}  // namespace vcam
