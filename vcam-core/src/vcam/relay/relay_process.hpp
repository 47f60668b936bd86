// Rooms relayed by a process of their own: the relay program (`vantorel-relay`) holds the room
// client over the LiveKit core, the pumps and the camera's and microphone's writers, so what the
// core keeps of a room is given back when its process ends, and a crash there ends only the relay.
//
// One process per joined room. `join` starts the program (in a session and process group of its
// own, so that signals meant for the app do not reach it) with one end of a socket pair as its
// descriptor relay_protocol::CHANNEL_FD (nothing in the file system, no port), sends "start" over
// it, and waits RELAY_JOIN_LIMIT for the answer. The session's `run` sends "go": only then does the
// relay relay, so a start the app overtook meanwhile, whose session is closed without a run,
// relays nothing. While the room runs, the relay's statuses are published as they come. `close`
// sends "stop" and waits for the relay to end, killing it once `stop_limit` has passed; no relay
// outlives its session. The messages, bounds and exit statuses are relay_protocol's.
//
// A relay that ends in the middle of a session other than by its room's end, or breaks the
// protocol (it is then killed), makes the session publish `error` "the relay stopped: …", saying
// how.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vantorel/relay_protocol.hpp>

#include "vcam/relay/engine.hpp"

namespace vcam {

// How long a relay has, once asked to stop, to leave its room and end before it is killed.
inline constexpr std::chrono::milliseconds RELAY_STOP_LIMIT{relay_protocol::STOP_LIMIT_MS};
// How long the app waits for the relay's answer to start.
inline constexpr std::chrono::milliseconds RELAY_JOIN_LIMIT{relay_protocol::JOIN_LIMIT_MS};
// The descriptor the relay finds its end of the channel at.
inline constexpr int RELAY_CHANNEL_FD = relay_protocol::CHANNEL_FD;

class RelayProcessEngine final : public RelayEngine {
 public:
  // `program` is the relay's absolute path; an empty one makes every join fail with the reason.
  explicit RelayProcessEngine(std::filesystem::path program,
                              std::chrono::milliseconds stop_limit = RELAY_STOP_LIMIT,
                              std::chrono::milliseconds join_limit = RELAY_JOIN_LIMIT);

  asio::awaitable<Expected<std::shared_ptr<JoinedSession>>> join(std::string ws_url,
                                                                 std::string token) override;
  // The sinks were the relay's; they ended with it.
  void idle() override {}

 private:
  std::filesystem::path program_;
  std::chrono::milliseconds stop_limit_;
  std::chrono::milliseconds join_limit_;
};

// How a process ended, from its wait status: "killed by SIGKILL", "it ended with status 3",
// "it ended".
[[nodiscard]] std::string describe_end(int wait_status);

}  // namespace vcam
