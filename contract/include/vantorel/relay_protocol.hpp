// What the app and its relay process (vantorel-relay) say to each other, spelled once.
//
// The app makes a SOCK_SEQPACKET socket pair and hands one end to the relay as descriptor
// CHANNEL_FD. Each message is one JSON object of at most MAX_MESSAGE bytes with one member, named
// by its kind:
//   app → relay   {"start": {"url": …, "token": …}}   first, once
//                 {"go": {}}                          after "joined": relay from now on
//                 {"stop": {}}                        leave the room and end (before "go" too)
//   relay → app   {"joined": {"room": …}} or {"failed": {"error": …}}   the answer to start
//                 {"status": <a status record>}       each status the session publishes
// Nothing reaches the camera before "go": a start the app overtook while the relay was joining is
// stopped instead, and relays nothing. The relay's exit status says how it ended.
#pragma once

#include <cstddef>

namespace relay_protocol {

inline constexpr int CHANNEL_FD = 3;
inline constexpr std::size_t MAX_MESSAGE = 64 * 1024;

// Joining: the relay gives each attempt to reach the server CONNECT_TIMEOUT_MS and makes at most
// JOIN_RETRIES more after the first (20 s at most in all); the app waits JOIN_LIMIT_MS for the
// answer to start, then ends the relay and the start fails.
inline constexpr unsigned CONNECT_TIMEOUT_MS = 10'000;
inline constexpr unsigned JOIN_RETRIES = 1;
inline constexpr unsigned JOIN_LIMIT_MS = 30'000;
// Leaving: once told to stop (or sent SIGTERM), the relay has STOP_LIMIT_MS to leave its room and
// end; then the app kills it, and a relay whose app is gone ends itself.
inline constexpr unsigned STOP_LIMIT_MS = 3'000;

inline constexpr char START[] = "start";
inline constexpr char URL[] = "url";
inline constexpr char TOKEN[] = "token";
inline constexpr char GO[] = "go";
inline constexpr char STOP[] = "stop";
inline constexpr char JOINED[] = "joined";
inline constexpr char ROOM[] = "room";
inline constexpr char FAILED[] = "failed";
inline constexpr char ERROR[] = "error";
inline constexpr char STATUS[] = "status";

// The room ended by itself (or the session never started: the app left first).
inline constexpr int EXIT_ROOM_ENDED = 0;
// The app broke the protocol.
inline constexpr int EXIT_BROKE_PROTOCOL = 2;
// It was told to stop and left the room: "stop", the app's end closing, or SIGTERM (logout, the
// app's death).
inline constexpr int EXIT_STOPPED = 5;

}  // namespace relay_protocol
