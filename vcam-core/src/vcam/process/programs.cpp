#include "vcam/process/programs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vantorel/user_dirs.hpp>

extern char** environ;

namespace vcam::process {
namespace {

std::vector<char*> c_argv(const Argv& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

struct SpawnOptions {
  int out_fd = -1;  // its standard output (inherited when -1)
  bool new_session = false;
  std::optional<Handover> handover;
};

vcam::Expected<pid_t> spawn(const Argv& argv, const SpawnOptions& options) {
  if (argv.empty()) return vcam::fail("no program to run");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.out_fd, STDOUT_FILENO);
  int moved = -1;
  if (const auto& handover = options.handover) {
    // dup2 onto the number clears close-on-exec there; a descriptor that already has the number is
    // moved out of the way first, as dup2 onto itself would keep the flag.
    int from = handover->fd;
    if (from == handover->as) {
      from = moved = ::fcntl(handover->fd, F_DUPFD_CLOEXEC, handover->as + 1);
      if (from < 0) {
        const int error = errno;
        posix_spawn_file_actions_destroy(&actions);
        return vcam::fail(std::strerror(error));
      }
    }
    posix_spawn_file_actions_adddup2(&actions, from, handover->as);
    posix_spawn_file_actions_addclosefrom_np(&actions, handover->as + 1);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.new_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  auto args = c_argv(argv);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (moved >= 0) ::close(moved);
  if (error != 0) return vcam::fail(std::strerror(error));
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::optional<std::string> output_of(const Argv& argv) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  auto pid = spawn(argv, {.out_fd = pipe_fds[1]});
  close(pipe_fds[1]);
  if (!pid) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  wait_for(*pid);
  return output;
}

vcam::Expected<pid_t> start_child(const Argv& argv, std::optional<Handover> handover) {
  return spawn(argv, {.new_session = true, .handover = std::move(handover)});
}

vcam::Expected<int> run_and_wait(const Argv& argv) {
  auto pid = spawn(argv, {});
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = sigabbrev_np(signal);
    return "signal: " + std::to_string(signal) +
           (name != nullptr ? " (SIG" + std::string(name) + ")" : std::string());
  }
  return "wait status: " + std::to_string(status);
}

std::filesystem::path find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= folders.size();) {
    const auto end = std::min(folders.find(':', at), folders.size());
    const auto folder = folders.substr(at, end - at);
    at = end + 1;
    if (folder.empty()) continue;
    const auto candidate = std::filesystem::path(folder) / name;
    std::error_code error;
    if (::access(candidate.c_str(), X_OK) == 0 &&
        !std::filesystem::is_directory(candidate, error)) {
      return candidate;
    }
  }
  return {};
}

vcam::Error become(const Argv& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return {"no program to start"};
  for (const auto& entry : env) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) return {"not a NAME=value entry: " + entry};
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
  auto args = c_argv(argv);
  ::execvp(args[0], args.data());
  return {"could not start " + argv.front() + ": " + std::strerror(errno)};
}

bool start_detached(const Argv& argv, const std::optional<std::filesystem::path>& output) {
  if (argv.empty()) return false;
  auto args = c_argv(argv);
  // Opened here, where anything may be called; the grandchild only moves it into place.
  const int out = output ? user_dirs::open_own_file(*output, O_WRONLY | O_CREAT | O_APPEND) : -1;
  const bool quiet = output && out < 0;  // the file could not be used: nothing goes anywhere
  // The grandchild tells through this pipe why it could not run the program; a successful exec
  // closes it without a word.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    if (out >= 0) close(out);
    return false;
  }
  // Where the grandchild stops closing descriptors one by one, should close_range fail (a kernel
  // before 5.9); worked out here, where anything may be called.
  rlimit files{};
  const int highest = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                          : 1 << 16;
  const pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    if (out >= 0) close(out);
    return false;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on: the parent may have threads.
    setsid();
    const pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) dup2(null, STDIN_FILENO);
    if (out >= 0 || (quiet && null >= 0)) {
      dup2(out >= 0 ? out : null, STDOUT_FILENO);
      dup2(out >= 0 ? out : null, STDERR_FILENO);
    }
    // Nothing of this process but its standard output and error goes to the program: not the web
    // engine's sockets, not the files it keeps open. The report pipe moves to 3, closed by exec.
    if (report[1] != 3) dup2(report[1], 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    if (close_range(4, ~0U, 0) != 0) {
      for (int fd = 4; fd < highest; ++fd) close(fd);
    }
    execvp(args[0], args.data());
    const int error = errno;
    [[maybe_unused]] auto n = write(3, &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  if (out >= 0) close(out);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n = 0;
  while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

namespace {

// The fields of /proc/<pid>/stat after the command name, from the state on; nothing when the
// process is not there, or the file cannot be read now. The name, in parentheses, may hold spaces
// and parentheses itself: the fields start after the last ')'. Plain reads and no streams: this
// runs where no descriptor may be left.
std::optional<std::vector<std::string_view>> stat_fields(pid_t pid, std::string& text) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  close(fd);
  if (n <= 0) return std::nullopt;
  text.assign(buffer, static_cast<std::size_t>(n));
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest(text);
  rest.remove_prefix(close_paren + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return fields;
}

}  // namespace

std::optional<std::uint64_t> start_time(pid_t pid) {
  std::string text;
  const auto fields = stat_fields(pid, text);
  // The start time is the 22nd field of the line, the 20th from the state on.
  if (!fields || fields->size() < 20) return std::nullopt;
  const auto field = (*fields)[19];
  std::uint64_t ticks = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return ticks;
}

asio::awaitable<void> ended_by_asking(pid_t pid, std::chrono::milliseconds every) {
  const auto born = start_time(pid);
  const auto alive = [&] {
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::string text;
    const auto fields = stat_fields(pid, text);
    if (!fields) return true;  // not readable now (no descriptor left, say): it was there
    if (!fields->empty() && (fields->front() == "Z" || fields->front() == "X")) {
      return false;  // ended, not yet waited for
    }
    // The same id naming another process now is the end of the one watched.
    return !born || start_time(pid) == born;
  };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (alive()) {
    timer.expires_after(every);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> ended(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) co_return;  // gone already
    // Not watchable (no pidfd on this kernel, not allowed, no descriptor left): that is not its
    // end. Ask after it now and then instead.
    auto asking = ended_by_asking(pid, ASK_EVERY);
    co_await std::move(asking);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor process(executor, fd);
  auto readable =
      process.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  co_await std::move(readable);
}

std::optional<int> reap(pid_t pid) {
  int status = 0;
  pid_t got = -1;
  while ((got = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == pid) return status;
  if (got < 0 && errno == ECHILD) return 0;  // reaped already, or not ours: nothing is left of it
  return std::nullopt;
}

int open_pidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by the kernel
}

asio::awaitable<bool> ended_within(pid_t pid, int pidfd, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int watched = pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1;
  if (watched < 0) {
    // No pidfd: ask after it (an ended child not yet reaped counts, and so does one that is gone).
    asio::steady_timer timer(executor);
    for (;;) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid == pid) {
        co_return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer.expires_after(POLL_WITHOUT_PIDFD);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  // The pidfd becomes readable when the process ends; the timer cancels the wait at the deadline.
  // Both hold the descriptor's object, since the timer's handler may run after this frame is gone.
  auto process = std::make_shared<asio::posix::stream_descriptor>(executor, watched);
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([process](const asio::error_code& error) {
    if (!error) process->cancel();
  });
  asio::error_code error;
  auto readable = process->async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::redirect_error(asio::use_awaitable, error));
  co_await std::move(readable);
  timer.cancel();
  co_return !error;
}

}  // namespace vcam::process
