/*
 * Finds out whether user namespaces work here by making one in a forked child, so the calling
 * process keeps its own namespaces and root. The child works through the steps in order, sends one
 * pair of step and errno through a pipe, and exits. The parent reads the pair within a time limit,
 * kills a child that has not delivered it, reaps the child and maps the step to a ProbeResult.
 */
#include "web_sandbox/probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace desktop::web_sandbox {
namespace {

// What the child reports: the step it stopped at (DONE when none) and that step's errno.
enum Step : int { UNSHARE_USER = 1, MAP_IDS, UNSHARE_INSIDE, CHROOT, DONE };

// Only system calls from here: the parent may have had threads when it forked.
bool write_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto length = std::strlen(text);
  // The text must go out in a single write: the kernel takes an id map in one piece and refuses a
  // second write to it, so a retry loop for the rest would not work.
  const bool written = ::write(fd, text, length) == static_cast<ssize_t>(length);
  ::close(fd);
  return written;
}

[[noreturn]] void child(int report, const char* uid_map, const char* gid_map) {
  int step = DONE;
  // The chain stops at the first step that fails, which leaves that step's errno in place for the
  // message. The order is fixed: the ids can be mapped only inside the new namespace, and an
  // unprivileged process may write gid_map only after setgroups is set to "deny".
  if (::unshare(CLONE_NEWUSER) != 0) {
    step = UNSHARE_USER;
  } else if (!write_file("/proc/self/setgroups", "deny") ||
             !write_file("/proc/self/uid_map", uid_map) ||
             !write_file("/proc/self/gid_map", gid_map)) {
    step = MAP_IDS;
  } else if (::unshare(CLONE_NEWPID | CLONE_NEWNET) != 0) {
    // Making the namespace can succeed while privileges inside it are withheld. This step needs
    // such privileges, so failing here is reported as NoPrivilegeInside and not as
    // NamespaceRefused.
    step = UNSHARE_INSIDE;
  } else if (::chroot("/proc/self/fdinfo/") != 0) {
    step = CHROOT;
  }
  // Two ints are far below the size up to which a pipe write is atomic, so one write is enough.
  // The child then leaves through _exit, which does not run the exit handlers or flush the stdio
  // buffers it inherited from the parent.
  const std::array<int, 2> message{step, step == DONE ? 0 : errno};
  [[maybe_unused]] auto n = ::write(report, message.data(), sizeof message);
  ::_exit(0);
}

std::string failed_step(int step, int error) {
  static constexpr std::array<const char*, 5> NAMES{
      "", "making a user namespace", "mapping its ids", "making pid and network namespaces in it",
      "changing root in it"};
  // Only steps 1 to 4 index the table; other values give "?". Step 3 with EPERM reads "making pid
  // and network namespaces in it: Operation not permitted".
  const char* name = step > 0 && step < DONE ? NAMES[static_cast<std::size_t>(step)] : "?";
  return std::string(name) + ": " + std::strerror(error);
}

}  // namespace

ProbeResult probe_user_namespace(std::chrono::milliseconds limit) {
  const auto began = std::chrono::steady_clock::now();
  ProbeResult result;
  auto finish = [&](Probe outcome, std::string detail) {
    result.outcome = outcome;
    result.detail = std::move(detail);
    result.took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    return result;
  };

  // The id maps are written before the fork: the child only copies bytes.
  std::array<char, 64> uid_map{}, gid_map{};
  // Maps one id: 0 inside the namespace to the caller's effective id outside. User 1000 gets "0
  // 1000 1".
  std::snprintf(uid_map.data(), uid_map.size(), "0 %u 1\n", static_cast<unsigned>(::geteuid()));
  std::snprintf(gid_map.data(), gid_map.size(), "0 %u 1\n", static_cast<unsigned>(::getegid()));

  std::array<int, 2> pipe_fds{-1, -1};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
    return finish(Probe::Failed, std::string("a pipe: ") + std::strerror(errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because the two close calls may overwrite errno.
    const int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return finish(Probe::Failed, std::string("fork: ") + std::strerror(error));
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    child(pipe_fds[1], uid_map.data(), gid_map.data());
  }
  ::close(pipe_fds[1]);

  std::array<int, 2> message{0, 0};
  std::size_t got = 0;
  const auto deadline = began + limit;
  // The time left is worked out anew each round, so interrupted calls do not extend the limit. It
  // must be positive when it reaches poll, where a negative timeout means waiting without end.
  // Because the parent has closed its own write end, a child that dies early shows up as end of
  // file, and the loop ends at once.
  while (got < sizeof message) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const auto n =
        ::read(pipe_fds[0], reinterpret_cast<char*>(message.data()) + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[0]);
  // Without a full message the child may still be stuck in a step, and the waitpid below would
  // wait as long as it does. The child is reaped in either case, so no zombie stays behind.
  if (got < sizeof message) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof message) {
    return finish(Probe::Failed,
                  "the check did not end within " + std::to_string(limit.count()) + " ms");
  }
  const auto [step, error] = message;
  if (step == DONE) return finish(Probe::Available, {});
  return finish(step == UNSHARE_USER ? Probe::NamespaceRefused : Probe::NoPrivilegeInside,
                failed_step(step, error));
}

}  // namespace desktop::web_sandbox
