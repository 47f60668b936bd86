/*
 * Runs other programs directly, without a shell, so arguments reach them unchanged. Capturing
 * output and waiting for a status share one spawn step and one wait step, and both block the
 * caller until the child ends. The detached start goes through Qt and leaves nothing to wait for.
 */
#include "install/programs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace desktop::install {
namespace {

// The pointers borrow the strings in `argv`, which must outlive the result; the closing null ends
// the list.
std::vector<char*> c_argv(const Argv& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with its standard output on `out_fd` (or inherited when -1).
vcam::Expected<pid_t> spawn(const Argv& argv, int out_fd) {
  if (argv.empty()) return vcam::fail("no program to run");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  auto args = c_argv(argv);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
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
  // Both ends close on exec, so the child keeps only the copy that dup2 makes as its standard
  // output.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  auto pid = spawn(argv, pipe_fds[1]);
  // The parent's write end must go before reading, or read() would never report the end of the
  // output.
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
  // Waiting comes after reading, since a child facing a full pipe would block and never exit.
  wait_for(*pid);
  return output;
}

// The value is the raw wait status, not the exit code: a program that exits with 1 gives 256.
vcam::Expected<int> run_and_wait(const Argv& argv) {
  auto pid = spawn(argv, -1);
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

// For example, 256 gives "exit status: 1" and 9 gives "signal: 9 (SIGKILL)".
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

bool start_detached(const Argv& argv) {
  if (argv.empty()) return false;
  QStringList arguments;
  for (std::size_t i = 1; i < argv.size(); ++i) arguments << QString::fromStdString(argv[i]);
  return QProcess::startDetached(QString::fromStdString(argv[0]), arguments);
}

}  // namespace desktop::install
