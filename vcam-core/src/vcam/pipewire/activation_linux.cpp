#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vantorel/camera_contract.hpp>

#include "vcam/pipewire/activation.hpp"
#include "vcam/process/programs.hpp"
#include "vcam/runtime/blocking.hpp"

namespace vcam {
namespace {

using namespace std::chrono_literals;

// The process id of the running daemon, if its lock is held; 0 when it is held by a process that
// has not said who it is yet.
std::optional<pid_t> running_daemon() {
  const auto path = camera_contract::daemon_lock_path();
  if (!path) return std::nullopt;
  const int fd = user_dirs::open_own_file(*path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> pid;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
    pid = probe.l_pid > 0 ? probe.l_pid : 0;  // the kernel names the holder
  } else if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    // Held by a daemon of an earlier build, which only writes its process id into the file.
    char text[32] = {};
    if (pread(fd, text, sizeof text - 1, 0) > 0) pid = static_cast<pid_t>(std::atoi(text));
    if (!pid || *pid <= 0) pid = 0;
  } else {
    flock(fd, LOCK_UN);
  }
  close(fd);
  return pid;
}

// Whether `pid` is a camera daemon of this user, the only kind of process ever told to stop here.
bool is_camera_daemon(pid_t pid, const std::filesystem::path& daemon) {
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (stat(proc.c_str(), &st) != 0 || st.st_uid != geteuid()) return false;
  std::error_code error;
  auto running = std::filesystem::read_symlink(proc + "/exe", error).string();
  if (error) return false;
  if (running.ends_with(" (deleted)")) running.resize(running.size() - 10);
  return std::filesystem::path(running).filename() == daemon.filename();
}

bool same_build(pid_t pid, const std::filesystem::path& daemon) {
  std::error_code error;
  auto running = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return false;
  auto ours = std::filesystem::canonical(daemon, error);
  return !error && running == ours;  // a replaced file reads "… (deleted)" and differs
}

// How often a wait below looks again.
constexpr auto POLL = 20ms;

// Whether `done` holds within `timeout`, looking every POLL.
asio::awaitable<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) co_return true;
    auto pause = rt::sleep_for(POLL);
    co_await std::move(pause);
  }
  co_return done();
}

// As `running_daemon`, but a daemon that holds its lock and has not written its process id yet (it
// takes the lock first) is given a moment to do so before anything is decided about it.
asio::awaitable<std::optional<pid_t>> settled_daemon() {
  auto pid = running_daemon();
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (pid == 0 && std::chrono::steady_clock::now() < until) {
    auto pause = rt::sleep_for(POLL);
    co_await std::move(pause);
    pid = running_daemon();
  }
  co_return pid;
}

}  // namespace

asio::awaitable<Activation> activate_extension(std::filesystem::path daemon) {
  if (!camera_contract::daemon_lock_path()) {
    co_return Activation{
        Activation::Kind::Failed,
        "there is no private runtime folder for the camera daemon (XDG_RUNTIME_DIR is unset "
        "or open to others, and the cache folder is unusable)"};
  }
  if (!std::filesystem::exists(daemon)) {
    co_return Activation{Activation::Kind::Failed,
                         "the camera daemon is missing from the app: " + daemon.string()};
  }
  // Every awaitable is named before its co_await: g++ 12 destroys temporaries inside a co_await
  // expression twice.
  auto settling = settled_daemon();
  auto pid = co_await std::move(settling);
  if (pid && *pid != 0 && !same_build(*pid, daemon) && !is_camera_daemon(*pid, daemon)) {
    // A daemon that is ending (killed, say) has lost its executable but may hold its lock a moment
    // longer: give it that moment before taking the holder for a stranger.
    const pid_t seen = *pid;
    auto leaving = wait_until([seen] { return running_daemon() != seen; }, 1s);
    co_await std::move(leaving);
    auto resettling = settled_daemon();
    pid = co_await std::move(resettling);
  }
  if (pid) {
    if (*pid == 0) {
      co_return Activation{
          Activation::Kind::Failed,
          "the camera daemon's lock is held by a process that does not say who it is"};
    }
    if (same_build(*pid, daemon)) co_return Activation{Activation::Kind::Activated, "ok", *pid};
    if (!is_camera_daemon(*pid, daemon)) {
      co_return Activation{
          Activation::Kind::Failed,
          "the camera daemon's lock is held by a process that is not a camera daemon of yours"};
    }
    kill(*pid, SIGTERM);
    auto stopping = wait_until([] { return !running_daemon(); }, 3s);
    const bool stopped = co_await std::move(stopping);
    if (!stopped) {
      co_return Activation{Activation::Kind::Failed,
                           "a camera daemon of another build is running and did not stop"};
    }
  }
  // A daemon may run for months, and be started again many times: its log is capped, one older
  // file kept.
  const auto log = camera_contract::daemon_log_path();
  if (std::error_code unknown;
      log && std::filesystem::file_size(*log, unknown) > DAEMON_LOG_LIMIT && !unknown) {
    std::filesystem::rename(*log, log->string() + ".1", unknown);
  }
  // Its own session and no descriptor of the app: the web engine keeps sockets and files open that
  // a daemon outliving the app must not hold.
  if (!process::start_detached({daemon.string()}, log)) {
    co_return Activation{Activation::Kind::Failed, "could not start the camera daemon"};
  }
  auto starting = wait_until([] { return running_daemon().has_value(); }, 5s);
  const bool started = co_await std::move(starting);
  if (!started) {
    co_return Activation{Activation::Kind::Failed,
                         "the camera daemon did not start; see " +
                             camera_contract::daemon_log_path().value_or("").string()};
  }
  co_return Activation{Activation::Kind::Activated, "ok", running_daemon().value_or(0)};
}

}  // namespace vcam
