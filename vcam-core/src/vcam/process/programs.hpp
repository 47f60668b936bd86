// Running other programs: no shell in between, arguments as given. Every program the app or its
// camera activation starts goes through here.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vcam/expected.hpp"

namespace vcam::process {

using Argv = std::vector<std::string>;  // the program's path first

// The program `name` as PATH finds it (an executable file, not a folder); empty when none.
[[nodiscard]] std::filesystem::path find_on_path(const std::string& name);

// Runs the program and waits for it; its standard output, or nullopt when it could not be started.
// Its exit status is not examined.
[[nodiscard]] std::optional<std::string> output_of(const Argv& argv);

// Runs the program and waits for it. The wait status (as `waitpid` gives it), or the reason it
// could not be started.
[[nodiscard]] vcam::Expected<int> run_and_wait(const Argv& argv);

// A descriptor of this process that a child is given as its descriptor `as`.
struct Handover {
  int fd = -1;
  int as = -1;
};

// Starts the program as a child in a session of its own (its process group is its id, so the
// whole group can be signalled, and signals meant for this process's group, as Ctrl+C in its
// terminal, do not reach it); the caller waits for it (`ended_within`, then `reap`). Its id, or why
// it could not be started. With `handover`, the child gets that descriptor as `handover.as` and no
// other descriptor of this process above standard error, whether close-on-exec or not.
[[nodiscard]] vcam::Expected<pid_t> start_child(const Argv& argv,
                                                std::optional<Handover> handover = {});

// A descriptor that names the child `pid` (a pidfd) for as long as it is open, even once the child
// is reaped and its id taken by another process; -1 where none can be had (an older kernel, a
// sandbox that forbids it). Open it before the child can be reaped; close-on-exec.
[[nodiscard]] int open_pidfd(pid_t pid);

// Resumes with true once the child has ended (not yet reaped: `reap` gives its status), with false
// once `limit` has passed first. It waits on `pidfd` (from `open_pidfd`, kept open by the caller)
// becoming readable; only without one does it ask after `pid` every POLL_WITHOUT_PIDFD instead.
inline constexpr std::chrono::milliseconds POLL_WITHOUT_PIDFD{20};
[[nodiscard]] asio::awaitable<bool> ended_within(pid_t pid, int pidfd,
                                                 std::chrono::milliseconds limit);

// The wait status of the child `pid` once it has ended, reaping it; nothing while it runs. Never
// blocks.
[[nodiscard]] std::optional<int> reap(pid_t pid);

// "exit status: 1", "signal: 9 (SIGKILL)": a wait status in the system's display form.
[[nodiscard]] std::string describe_wait_status(int status);

// Becomes the program (exec, looked up in PATH), with `env` ("NAME=value") added to this process's
// environment; this process's descriptors that are not close-on-exec stay open for it, as a
// launcher's caller expects. Returns only when it could not, with the reason.
[[nodiscard]] vcam::Error become(const Argv& argv, const std::vector<std::string>& env = {});

// Starts the program and does not wait for it; it outlives this process, in a session of its own,
// with standard input from /dev/null, standard output and error shared with this process (or
// appended to `output`, a file of this user's, when given), and no other descriptor. A program
// named without a folder is looked up in PATH. False when it could not be started.
bool start_detached(const Argv& argv, const std::optional<std::filesystem::path>& output = {});

// Resumes once the process `pid` (any of this user's, not only a child) has ended, at once when it
// is gone already. It waits on a pidfd, which becomes readable when its process ends: no polling.
// Where no pidfd can be had for a process that is there (an older kernel, a sandbox that forbids
// it, no descriptor left), it asks after it every ASK_EVERY instead, as `ended_by_asking` does.
inline constexpr std::chrono::milliseconds ASK_EVERY{1000};
[[nodiscard]] asio::awaitable<void> ended(pid_t pid);

// Resumes once the process `pid` is gone, asking every `every`, or once its id names another
// process than the one there when the wait began (its start time differs).
[[nodiscard]] asio::awaitable<void> ended_by_asking(pid_t pid, std::chrono::milliseconds every);

// When the process `pid` started, in clock ticks after boot; nothing when it is not there.
[[nodiscard]] std::optional<std::uint64_t> start_time(pid_t pid);

}  // namespace vcam::process
