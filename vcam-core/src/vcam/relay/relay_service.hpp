// The relay program's side of the channel: one session for the app, then the program ends.
//
// It waits for "start", joins through `engine` and answers "joined" or "failed", sends every status
// the session publishes, and on "stop" (or when the app's end closes, or the room ends by itself)
// leaves the room and lets the sinks go idle. A first message that is not a well-formed "start",
// or any later message but "stop", breaks the protocol.
#pragma once

#include <functional>

#include "vcam/relay/channel.hpp"
#include "vcam/relay/engine.hpp"
#include "vcam/runtime/runtime.hpp"

namespace vcam::relay {

// Serves one session from a plain thread; `tap` sees each status before it is sent. The program's
// exit status: 0 when the session ran its course (or never started because the app left), 2 when
// the app broke the protocol.
int serve_session(const Channel& channel, RelayEngine& engine, rt::Runtime& runtime,
                  std::function<void(const VcamStatus&)> tap = {});

}  // namespace vcam::relay
