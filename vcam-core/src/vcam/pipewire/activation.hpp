// Activation of the camera daemon ("extension") that ships with the app.
//
// On Linux: make sure the bundled daemon runs. If a copy of this same build runs, that is success;
// a copy of another build is asked to stop and replaced; otherwise the daemon is started detached
// (its own session), so that it outlives the app. Runs on the caller's executor and waits on
// timers, holding no thread; it takes a few seconds at most. `NeedsApproval` and `NeedsReboot`
// come only from macOS.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vcam {

struct Activation {
  enum class Kind { Activated, NeedsApproval, NeedsReboot, Failed };
  Kind kind = Kind::Failed;
  std::string message;
  pid_t daemon = 0;  // Activated on Linux: the daemon's process id (0: unknown)
};

// When it starts the daemon, a log (camera_contract::daemon_log_path) past DAEMON_LOG_LIMIT bytes
// becomes "<log>.1", replacing the one before, and the daemon writes a fresh one.
inline constexpr std::uintmax_t DAEMON_LOG_LIMIT = std::uintmax_t{1} << 20;

[[nodiscard]] asio::awaitable<Activation> activate_extension(std::filesystem::path daemon);

}  // namespace vcam
