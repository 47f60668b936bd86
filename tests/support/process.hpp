// Child processes for integration tests: started with posix_spawn in a process group of their own,
// their output captured to a file, stopped (SIGTERM, then SIGKILL, to the whole group) when the
// object goes, whatever the test did. Every program a test runs goes through here (`capture` for a
// short command whose output is wanted); no shell is involved.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace testproc {

// What goes into a process's output file: both streams, or standard output alone (standard error
// discarded).
enum class Output { Merged, StdoutOnly };

class Process {
 public:
  // `env` entries ("NAME=value") are added to this process's environment, replacing variables of
  // the same name.
  Process(std::vector<std::string> argv, std::string log_path, std::vector<std::string> env = {},
          Output output = Output::Merged)
      : log_(std::move(log_path)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (output == Output::Merged) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> merged = std::move(env);
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& m : merged) replaced |= m.starts_with(name);
      if (!replaced) merged.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& m : merged) envp.push_back(m.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  void kill_now() { signal_and_wait(SIGKILL); }

  // Waits for the process to end by itself; its exit status, or -1 on timeout.
  int wait_exit(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    signal_and_wait(SIGKILL);
  }

  [[nodiscard]] bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  [[nodiscard]] std::string output() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits until the output contains `text`.
  [[nodiscard]] bool wait_for_output(const std::string& text,
                                     std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  void signal_and_wait(int sig) {
    if (pid_ <= 0) return;
    ::kill(-pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string log_;
};

// A new private folder under the system's temporary folder, named after `prefix`.
// A file's whole content, byte for byte ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("could not make a temporary folder for " + prefix);
  }
  return pattern;
}

// Runs `argv` to completion (at most `timeout`, then it is stopped) and returns its standard
// output; standard error is discarded. `env` as for Process.
inline std::string capture(std::vector<std::string> argv, std::vector<std::string> env = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto dir = make_temp_dir("vantorel-capture");
  std::string out;
  {
    Process process(std::move(argv), (dir / "out").string(), std::move(env), Output::StdoutOnly);
    (void)process.wait_exit(timeout);
    out = process.output();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return out;
}

// Asks `pred` every `interval` until it holds (true) or `timeout` has passed (false, after one last
// try). A predicate that starts a program (pw-dump, xdotool, a DevTools round trip) wants 200 ms:
// asking more often only takes the machine from what is being waited for.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(interval);
  }
  return pred();
}

}  // namespace testproc
