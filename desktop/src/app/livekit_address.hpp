// Which LiveKit addresses `vcam_start` passes on to the relay.
//
// The room's token travels with the connection. Over `ws://` (and `http://`, which the LiveKit
// core turns into `ws://`) it crosses the network in clear, so those are accepted only for a
// loopback host: `localhost`, 127.0.0.0/8 or [::1], as the development server uses. Every other
// address (`wss://`, `https://`, or anything the core will refuse itself) passes unchanged.
//
// The host is read the way a WHATWG URL parser reads a special scheme: tab, line feed and carriage
// return are dropped, leading and trailing spaces and control characters trimmed, the scheme is
// case-insensitive, the authority ends at '/', '\', '?' or '#', and user information before the
// last '@' is skipped. A loopback address must be written in full; a short form such as `127.1`,
// which some parsers widen to 127.0.0.1, is refused rather than guessed at.
#pragma once

#include <string_view>

#include "vcam/expected.hpp"

namespace desktop {

// Nothing when the address may be used; else why not ("a ws:// address must be on this machine
// (localhost, 127.0.0.1 or [::1]); use wss:// for another host").
[[nodiscard]] vcam::Expected<> check_livekit_address(std::string_view url);

}  // namespace desktop
