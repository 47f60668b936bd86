// The relay program's side of the channel: one session for the app, then the program ends.
//
// It waits for "start", joins through `engine` and answers "joined" or "failed", relays only once
// the app says "go" (a "stop" before it leaves the room at once), sends every status the session
// publishes, and on "stop" (or when the app's end closes, or the room ends by itself)
// leaves the room and lets the sinks go idle. A first message that is not a well-formed "start",
// or any later message but "stop", breaks the protocol.
#pragma once

#include <functional>

#include "vcam/relay/engine.hpp"
#include "vcam/relay/message_socket.hpp"
#include "vcam/runtime/runtime.hpp"

namespace vcam::relay {

// Serves one session from a plain thread; `tap` sees each status before it is sent. The program's
// exit status (relay_protocol): EXIT_ROOM_ENDED when the room ended by itself (or the session never
// started because the app left, or the join failed and was answered), EXIT_STOPPED when it was
// told to stop ("stop", the app's end closing, the reading side shut by SIGTERM),
// EXIT_BROKE_PROTOCOL when the app broke the protocol.
int serve_session(const MessageSocket& channel, RelayEngine& engine, rt::Runtime& runtime,
                  std::function<void(const VcamStatus&)> tap = {});

}  // namespace vcam::relay
