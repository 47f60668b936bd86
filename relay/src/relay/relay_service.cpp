/*
 * Serves one relay session over a message channel and returns the exit status that tells how it
 * ended. The messages come in a fixed order: start, then go, then stop, and a stop may also
 * replace go. The room is joined on start, but the session runs only after go, as a spawned task,
 * while the calling thread blocks reading the channel. Either side can end that wait: the app by
 * stop or by closing its end, the room through the `room_ended` flag and a shutdown of the reading
 * side.
 */
#include "relay/relay_service.hpp"

#include <sys/socket.h>

#include <atomic>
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
  const auto start = message.find(relay_protocol::START);
  // `find` gives `end()` for a message that is not an object, so an array fails here too. A second
  // key beside start is refused, while extra keys inside start are ignored.
  if (message.size() != 1 || start == message.end() || !start->is_object()) {
    return fail("the first message is not start");
  }
  const auto url = start->find(relay_protocol::URL);
  const auto token = start->find(relay_protocol::TOKEN);
  if (url == start->end() || !url->is_string() || token == start->end() || !token->is_string()) {
    return fail("start without an address and a token");
  }
  return Start{url->get<std::string>(), token->get<std::string>()};
}

// Runs the session; a room that ended by itself ends the wait for "stop" as well (the channel's
// reading side is shut down), and says so in `room_ended`.
asio::awaitable<void> run(std::shared_ptr<JoinedSession> session,
                          std::shared_ptr<StatusPublisher> status, rt::CancelToken cancel, int fd,
                          std::shared_ptr<std::atomic<bool>> room_ended) {
  co_await session->run(std::move(status), cancel);
  if (!cancel.cancelled()) {
    // Set before the shutdown, so the reader woken by it already finds the flag true. A cancelled
    // run leaves both alone, as the wait is over by then.
    room_ended->store(true);
    ::shutdown(fd, SHUT_RD);
  }
}

}  // namespace

int serve_session(const MessageSocket& channel, RelayEngine& engine, rt::Runtime& runtime,
                  std::function<void(const VcamStatus&)> tap) {
  const auto logger = log::get(log::RELAY);
  namespace rp = relay_protocol;
  auto first = channel.receive();
  if (!first) {
    if (first.error().fault == ReceiveError::Fault::Closed) return rp::EXIT_ROOM_ENDED;
    logger->error("relay: {}", first.error().message);
    return rp::EXIT_BROKE_PROTOCOL;
  }
  auto start = read_start(*first);
  if (!start) {
    logger->error("relay: the app broke the protocol: {}", start.error().message);
    return rp::EXIT_BROKE_PROTOCOL;
  }
  auto joined = runtime.block_on(engine.join(std::move(start->url), std::move(start->token)));
  if (!joined) {
    (void)channel.send(
        {{relay_protocol::FAILED, {{relay_protocol::ERROR, joined.error().message}}}});
    return rp::EXIT_ROOM_ENDED;
  }
  std::shared_ptr<JoinedSession> session = std::move(*joined);
  (void)channel.send({{relay_protocol::JOINED, {{relay_protocol::ROOM, session->room_name()}}}});
  // Nothing is relayed before the app's go: a start the app overtook meanwhile is stopped instead.
  const auto leave = [&](int exit_status) {
    runtime.block_on(session->close());
    engine.idle();
    logger->info("relay: left room {} before relaying", session->room_name());
    return exit_status;
  };
  const auto go = channel.receive();
  // A failed receive counts as a stop here: the app left before its go.
  if (!go || (go->size() == 1 && go->contains(relay_protocol::STOP))) {
    return leave(rp::EXIT_STOPPED);
  }
  if (go->size() != 1 || !go->contains(relay_protocol::GO)) {
    logger->error("relay: the app broke the protocol: a message that is neither go nor stop");
    return leave(rp::EXIT_BROKE_PROTOCOL);
  }

  auto status = std::make_shared<StatusPublisher>(VcamStatus::waiting_for_persona());
  status->add_tap([&channel, tap = std::move(tap)](const VcamStatus& s) {
    if (tap) tap(s);
    // An app that is gone reads nothing more; the session ends at its end of the channel.
    (void)channel.send({{relay_protocol::STATUS, s.to_json()}});
  });
  rt::CancelSource cancel;
  const int fd = channel.fd();
  auto room_ended = std::make_shared<std::atomic<bool>>(false);
  auto task =
      rt::spawn(runtime.executor(), run(session, status, cancel.token(), fd, room_ended), cancel);

  int exit_status = rp::EXIT_STOPPED;
  for (;;) {
    // One pass is enough: each outcome leaves the loop, and a second go is a breach like any other
    // message.
    auto message = channel.receive();
    if (!message) break;  // the app's end closed, or the room ended
    if (message->size() == 1 && message->contains(relay_protocol::STOP)) break;
    logger->error("relay: the app broke the protocol: a message that is not stop ({})",
                  message->empty() ? std::string("empty") : message->begin().key());
    exit_status = rp::EXIT_BROKE_PROTOCOL;
    break;
  }
  // A room that ends by itself makes `receive` fail, which leaves EXIT_STOPPED until the flag
  // turns it into EXIT_ROOM_ENDED. A breach keeps its own status.
  if (exit_status == rp::EXIT_STOPPED && room_ended->load()) exit_status = rp::EXIT_ROOM_ENDED;
  task.cancel();
  runtime.block_on(session->close());
  // `run` uses the channel's descriptor and the tap holds `channel` by reference, so the task is
  // joined before returning to the caller.
  runtime.block_on(task.join());
  engine.idle();
  logger->info("relay: left room {}", session->room_name());
  return exit_status;
}

}  // namespace vcam::relay
