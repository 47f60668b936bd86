// The room session: one task per joined room.
//
// It reads the room's events for the life of the room, relays the video of the persona participant
// through a frame pump, tells the sink to go idle when there is nothing to show, and publishes the
// transitions only the room can see. While a persona video is relayed, the first audio track of the
// same participant goes to the audio sink through an audio pump; the audio sink goes idle whenever
// that audio or the video ends. Of the persona's audio tracks, the first MAX_PERSONA_AUDIO_TRACKS
// present are kept for that; later ones are let go until some of those are gone. A later persona
// video replaces the running one; only the sid of the relayed publication ends it.
//
// Cancelling `cancel` (the controller's `stop`) ends the task at its wait for the next event
// without any of its own steps; its pumps are cancelled in the same call (their tokens are children
// of `cancel`). Whichever way it ends, the task returns only after its pumps have returned, so
// joining the task means no pump of this room is left.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "relay/sink/audio_sink.hpp"
#include "relay/sink/sink_slot.hpp"
#include "vcam/relay/status.hpp"
#include "vcam/room/room.hpp"
#include "vcam/runtime/cancel.hpp"
#include "vcam/runtime/clock.hpp"

namespace vcam {

inline constexpr std::size_t MAX_PERSONA_AUDIO_TRACKS = 8;

// True when the participant's metadata is a JSON object whose "role" is the string "persona"
// (exact, case-sensitive). Anything else, including text that is not JSON, is not the persona.
[[nodiscard]] bool is_persona(const room::Participant& participant);

asio::awaitable<void> run_room(std::shared_ptr<room::Room> room, room::RoomEvents events,
                               std::shared_ptr<SinkSlot> sink,
                               std::shared_ptr<AudioSink> audio_sink,
                               std::shared_ptr<StatusPublisher> status,
                               std::shared_ptr<const rt::MonotonicClock> clock,
                               rt::CancelToken cancel);

}  // namespace vcam
