// The audio pump: moves the persona's sound from the room to the audio sink.
//
// It asks the track for the microphone's rate and channels, turns each frame's 16-bit samples into
// floats and pushes them. A frame in any other shape (a client that did not resample) is dropped.
// It never calls `idle`: whoever ended the feed does that. Ends when the stream ends or `cancel` is
// cancelled; a pump cancelled between two frames pushes nothing more.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "relay/sink/audio_sink.hpp"
#include "vcam/room/room.hpp"
#include "vcam/runtime/cancel.hpp"

namespace vcam {

asio::awaitable<void> pump_audio(std::shared_ptr<room::RemoteAudioTrack> track,
                                 std::shared_ptr<AudioSink> sink, rt::CancelToken cancel);

}  // namespace vcam
