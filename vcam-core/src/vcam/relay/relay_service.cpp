/*
 * Serves one app over a channel from a blocking thread while the joined session runs as a task on
 * the runtime. The first message is checked and turned into a join, then the thread sits in
 * `receive` until it has a reason to leave. That reason comes from the app, or from the session
 * ending by itself, which shuts the socket for reading and so wakes the same `receive`. Both ways
 * out pass through one teardown: cancel, close, join the task, idle the engine.
 */
#include "vcam/relay/relay_service.hpp"

#include <sys/socket.h>

#include <string>
#include <utility>

#include "vcam/log/log.hpp"
#include "vcam/runtime/task.hpp"

namespace vcam::relay {

namespace {

struct Start {
  std::string url;
  std::string token;
};

Expected<Start> read_start(const nlohmann::ordered_json& message) {
  const auto start = message.find("start");
  // The size test makes "start" the only top-level member, so {"start":{...},"x":1} is refused,
  // while extra members inside "start" are ignored.
  if (message.size() != 1 || start == message.end() || !start->is_object()) {
    return fail("the first message is not start");
  }
  const auto url = start->find("url");
  const auto token = start->find("token");
  if (url == start->end() || !url->is_string() || token == start->end() || !token->is_string()) {
    return fail("start without an address and a token");
  }
  return Start{url->get<std::string>(), token->get<std::string>()};
}

// Runs the session; a room that ended by itself ends the wait for "stop" as well (the channel's
// reading side is shut down).
asio::awaitable<void> run(std::shared_ptr<JoinedSession> session,
                          std::shared_ptr<StatusPublisher> status, rt::CancelToken cancel, int fd) {
  co_await session->run(std::move(status), cancel);
  // After a cancel the serving thread has already left its receive loop and needs no waking. Only
  // reading is shut down, so sending still works.
  if (!cancel.cancelled()) ::shutdown(fd, SHUT_RD);
}

}  // namespace

int serve_session(const Channel& channel, RelayEngine& engine, rt::Runtime& runtime,
                  std::function<void(const VcamStatus&)> tap) {
  const auto logger = log::get(log::RELAY);
  auto first = channel.receive();
  if (!first) {
    // A close is told from other failures by this exact text; if the channel's wording changed, an
    // app that left early would give 2 instead of 0.
    if (first.error().message == "the channel closed") return 0;
    logger->error("relay: {}", first.error().message);
    return 2;
  }
  auto start = read_start(*first);
  if (!start) {
    logger->error("relay: the app broke the protocol: {}", start.error().message);
    return 2;
  }
  auto joined = runtime.block_on(engine.join(std::move(start->url), std::move(start->token)));
  if (!joined) {
    (void)channel.send({{"failed", {{"error", joined.error().message}}}});
    return 0;
  }
  std::shared_ptr<JoinedSession> session = std::move(*joined);
  (void)channel.send({{"joined", {{"room", session->room_name()}}}});

  auto status = std::make_shared<StatusPublisher>(VcamStatus::waiting_for_persona());
  // The tap holds `channel` by reference, so the session's task has to be joined before this
  // function returns.
  status->add_tap([&channel, tap = std::move(tap)](const VcamStatus& s) {
    if (tap) tap(s);
    // An app that is gone reads nothing more; the session ends at its end of the channel.
    (void)channel.send({{"status", s.to_json()}});
  });
  rt::CancelSource cancel;
  const int fd = channel.fd();
  auto task = rt::spawn(runtime.executor(), run(session, status, cancel.token(), fd), cancel);

  int exit_status = 0;
  for (;;) {
    auto message = channel.receive();
    if (!message) break;  // the app's end closed, or the room ended
    if (message->size() == 1 && message->contains("stop")) break;
    logger->error("relay: the app broke the protocol: a message that is not stop");
    exit_status = 2;
    break;
  }
  // Cancelling comes first so that `run` skips its shutdown when the session then ends. The engine
  // goes idle only after the task has returned.
  task.cancel();
  runtime.block_on(session->close());
  runtime.block_on(task.join());
  engine.idle();
  logger->info("relay: left room {}", session->room_name());
  return exit_status;
}

}  // namespace vcam::relay
