#include "vcam/relay/relay_process.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "vcam/log/log.hpp"
#include "vcam/process/programs.hpp"
#include "vcam/relay/message_socket.hpp"
#include "vcam/runtime/async_queue.hpp"

namespace vcam {

namespace {

// After a kill, how long the process is given to be gone before we wait for it without bound.
constexpr std::chrono::milliseconds AFTER_KILL{2000};
// Messages from a relay waiting to be read: a status a picture size change at most 30 a second
// gives, so 256 are more than 8 s of them.
constexpr std::size_t INCOMING_BOUND = 256;

// (Coroutine calls are made into named awaitables before they are awaited: g++ 12 destroys a
// temporary argument inside a co_await expression twice.)

// One relay process: started here, reaped here, never signalled once reaped (its pid may then
// belong to another process). Its end is awaited on its pidfd.
class Child {
 public:
  static Expected<pid_t> spawn(const std::filesystem::path& program, int channel_fd) {
    auto pid =
        process::start_child({program.string()}, process::Handover{channel_fd, RELAY_CHANNEL_FD});
    if (!pid)
      return fail("could not start the relay " + program.string() + ": " + pid.error().message);
    return pid;
  }

  explicit Child(pid_t pid) : pid_(pid), pidfd_(process::open_pidfd(pid)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A relay still running is killed and waited for: none outlives its session.
  ~Child() {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The wait status once the process has ended; never blocks.
  std::optional<int> poll() {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      if (auto status = process::reap(pid_)) {
        ended_ = true;
        status_ = *status;
      }
    }
    if (!ended_) return std::nullopt;
    return status_;
  }

  void kill() {
    std::lock_guard lock(mutex_);
    if (!ended_) ::kill(pid_, SIGKILL);
  }

  // Waits until the process has ended, killing it after `limit`.
  asio::awaitable<int> wait(std::chrono::milliseconds limit) {
    if (auto status = poll()) co_return *status;
    auto ended = process::ended_within(pid_, pidfd_, limit);
    if (co_await std::move(ended)) {
      if (auto status = poll()) co_return *status;
    }
    log::get(log::RELAY)->warn("relay {}: did not end within {} ms; killed", pid_, limit.count());
    kill();
    auto killed = process::ended_within(pid_, pidfd_, AFTER_KILL);
    if (co_await std::move(killed)) {
      if (auto status = poll()) co_return *status;
    }
    // Killed and still there: the kernel owes us its end; the destructor waits for it.
    co_return W_EXITCODE(0, SIGKILL);
  }

 private:
  std::mutex mutex_;
  pid_t pid_;
  int pidfd_;
  bool ended_ = false;
  int status_ = 0;
};

using Incoming = relay::Received;

// Reads what the relay sends into `incoming` until the channel ends, on the runtime: the socket is
// waited for on its event loop, and only a waiting message is read. `own` is a descriptor of the
// socket of its own; shutting the socket down ends the reading.
asio::awaitable<void> read_relay(relay::MessageSocket own, rt::Sender<Incoming> incoming) {
  if (own.fd() < 0) {
    incoming.push(std::unexpected(relay::channel_closed()));
    co_return;
  }
  asio::posix::stream_descriptor socket(co_await asio::this_coro::executor,
                                        ::fcntl(own.fd(), F_DUPFD_CLOEXEC, 0));
  for (;;) {
    auto message = own.receive_waiting();
    if (!message) {
      asio::error_code error;
      auto readable = socket.async_wait(asio::posix::stream_descriptor::wait_read,
                                        asio::redirect_error(asio::use_awaitable, error));
      co_await std::move(readable);
      if (error)
        message = std::unexpected(relay::channel_closed());
      else
        continue;
    }
    const bool more = message->has_value();
    incoming.push(std::move(*message));
    if (!more) co_return;
  }
}

// The app's end of the channel to one relay process.
class ProcessSession final : public JoinedSession,
                             public std::enable_shared_from_this<ProcessSession> {
 public:
  ProcessSession(const asio::any_io_executor& executor, relay::MessageSocket channel, pid_t pid,
                 std::chrono::milliseconds stop_limit, std::chrono::milliseconds join_limit)
      : channel_(std::move(channel)),
        child_(pid),
        stop_limit_(stop_limit),
        join_limit_(join_limit) {
    // Bounded: a relay that floods the channel makes the oldest waiting messages go (statuses, of
    // which the newest is what counts; the channel's end is the newest of all).
    auto [tx, rx] = rt::make_queue<Incoming>(INCOMING_BOUND);
    incoming_ = std::move(rx);
    auto reading =
        read_relay(relay::MessageSocket(::fcntl(channel_.fd(), F_DUPFD_CLOEXEC, 0)), std::move(tx));
    asio::co_spawn(executor, std::move(reading), asio::detached);
  }

  // The reader sees the channel end and stops.
  ~ProcessSession() override { ::shutdown(channel_.fd(), SHUT_RDWR); }

  std::string room_name() const override { return room_; }

  // The relay's answer to "start".
  asio::awaitable<Expected<>> await_joined(std::string ws_url, std::string token) {
    const nlohmann::ordered_json start{
        {relay_protocol::START,
         {{relay_protocol::URL, std::move(ws_url)}, {relay_protocol::TOKEN, std::move(token)}}}};
    if (auto sent = channel_.send(start); !sent) {
      auto ended = end_of_process(std::move(sent.error().message));
      auto how = co_await std::move(ended);
      co_return fail("the relay stopped: " + how);
    }
    // The answer has a deadline: a relay that neither joins nor fails by then is ended.
    rt::CancelSource deadline;
    asio::steady_timer timer(co_await asio::this_coro::executor, join_limit_);
    timer.async_wait([deadline](const asio::error_code& error) {
      if (!error) deadline.cancel();
    });
    auto message = co_await incoming_.next(deadline.token());
    timer.cancel();
    if (deadline.cancelled()) {
      child_.kill();
      (void)co_await child_.wait(stop_limit_);
      co_return fail(
          "the relay did not answer within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(join_limit_).count()) +
          " s");
    }
    if (!message || !*message) {
      std::string error = message ? std::move(message->error().message) : std::string();
      auto ended = end_of_process(std::move(error));
      auto how = co_await std::move(ended);
      co_return fail("the relay stopped: " + how);
    }
    const auto& reply = **message;
    std::string what = "an answer to start that is neither joined nor failed";
    if (auto joined = reply.find(relay_protocol::JOINED); joined != reply.end()) {
      const auto room = joined->is_object() ? joined->find(relay_protocol::ROOM) : joined->end();
      if (room != joined->end() && room->is_string()) {
        room_ = room->get<std::string>();
        co_return Expected<>{};
      }
      what = "a joined answer without the room's name";
    } else if (auto failed = reply.find(relay_protocol::FAILED); failed != reply.end()) {
      const auto error = failed->is_object() ? failed->find(relay_protocol::ERROR) : failed->end();
      if (error != failed->end() && error->is_string()) {
        auto ended = child_.wait(stop_limit_);
        (void)co_await std::move(ended);
        co_return fail(error->get<std::string>());
      }
      what = "a failed answer without its error";
    }
    auto ended = broke_protocol(std::move(what));
    auto how = co_await std::move(ended);
    co_return fail("the relay stopped: " + how);
  }

  asio::awaitable<void> run(std::shared_ptr<StatusPublisher> status,
                            rt::CancelToken cancel) override {
    auto self = shared_from_this();  // the session outlives its run
    // The relay joined and waits: from now on it relays. A session that is closed without a run
    // (a start overtaken by a later start or stop) never sends this, and relays nothing.
    (void)channel_.send({{relay_protocol::GO, nlohmann::ordered_json::object()}});
    for (;;) {
      auto message = co_await incoming_.next(cancel);
      if (cancel.cancelled()) co_return;
      std::string reason;
      if (message && *message) {
        const auto& record = **message;
        const auto state = record.find(relay_protocol::STATUS);
        std::string what = "a message that is not a status";
        if (record.size() == 1 && state != record.end()) {
          if (auto parsed = VcamStatus::from_json(*state)) {
            status->publish(std::move(*parsed));
            continue;
          }
          what = "a status of the wrong form";
        }
        auto ended = broke_protocol(std::move(what));
        reason = co_await std::move(ended);
      } else {
        if (message && message->error().fault == relay::ReceiveError::Fault::BrokeProtocol) {
          auto what = message->error().what;
          auto ended = broke_protocol(std::move(what));
          reason = co_await std::move(ended);
        } else {
          const int wait_status = co_await child_.wait(stop_limit_);
          // A relay whose room ended leaves as it was made to; anything else is a failure, a relay
          // told to stop by someone else (SIGTERM) too: nothing relays any more.
          if (WIFEXITED(wait_status) &&
              WEXITSTATUS(wait_status) == relay_protocol::EXIT_ROOM_ENDED) {
            co_return;
          }
          reason = describe_end(wait_status);
        }
      }
      if (cancel.cancelled()) co_return;
      log::get(log::RELAY)->error("relay {}: stopped: {}", child_.pid(), reason);
      status->publish(VcamStatus::error("the relay stopped: " + reason));
      co_return;
    }
  }

  asio::awaitable<void> close() override {
    auto self = shared_from_this();
    (void)channel_.send({{relay_protocol::STOP, nlohmann::ordered_json::object()}});
    const int wait_status = co_await child_.wait(stop_limit_);
    const bool clean =
        WIFEXITED(wait_status) && (WEXITSTATUS(wait_status) == relay_protocol::EXIT_STOPPED ||
                                   WEXITSTATUS(wait_status) == relay_protocol::EXIT_ROOM_ENDED);
    if (!clean) {
      log::get(log::RELAY)
          ->error("relay {}: did not end cleanly: {}", child_.pid(), describe_end(wait_status));
    }
  }

  // How the process ended, once it has; `error` (what went wrong on the channel) is logged.
  asio::awaitable<std::string> end_of_process(std::string error) {
    if (!error.empty()) log::get(log::RELAY)->debug("relay {}: {}", child_.pid(), error);
    const int wait_status = co_await child_.wait(stop_limit_);
    co_return describe_end(wait_status);
  }

  // A relay that breaks the protocol is ended.
  asio::awaitable<std::string> broke_protocol(std::string what) {
    child_.kill();
    (void)co_await child_.wait(stop_limit_);
    co_return "it broke the protocol: " + what;
  }

 private:
  relay::MessageSocket channel_;
  Child child_;
  std::chrono::milliseconds stop_limit_;
  std::chrono::milliseconds join_limit_;
  rt::Receiver<Incoming> incoming_;
  std::string room_;
};

}  // namespace

std::string describe_end(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    const char* name = sigabbrev_np(signal);
    return name ? std::string("killed by SIG") + name
                : "killed by signal " + std::to_string(signal);
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == relay_protocol::EXIT_STOPPED) {
    return "it was told to stop";
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0) {
    return "it ended with status " + std::to_string(WEXITSTATUS(wait_status));
  }
  return "it ended";
}

RelayProcessEngine::RelayProcessEngine(std::filesystem::path program,
                                       std::chrono::milliseconds stop_limit,
                                       std::chrono::milliseconds join_limit)
    : program_(std::move(program)), stop_limit_(stop_limit), join_limit_(join_limit) {}

asio::awaitable<Expected<std::shared_ptr<JoinedSession>>> RelayProcessEngine::join(
    std::string ws_url, std::string token) {
  if (program_.empty()) {
    co_return fail("the relay program was not found: the app's own path could not be read");
  }
  auto ends = relay::MessageSocket::pair();
  if (!ends) co_return fail(std::move(ends.error().message));
  auto pid = Child::spawn(program_, ends->second.fd());
  if (!pid) co_return fail(std::move(pid.error().message));
  ends->second = relay::MessageSocket(-1);  // the relay's end lives in the relay alone
  log::get(log::RELAY)->info("relay {}: started", *pid);
  auto session = std::make_shared<ProcessSession>(
      co_await asio::this_coro::executor, std::move(ends->first), *pid, stop_limit_, join_limit_);
  auto joined = co_await session->await_joined(std::move(ws_url), std::move(token));
  if (!joined) co_return fail(std::move(joined.error().message));
  co_return std::shared_ptr<JoinedSession>(std::move(session));
}

}  // namespace vcam
