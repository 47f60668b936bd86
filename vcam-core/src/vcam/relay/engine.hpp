// What runs a joined room for the relay controller: in a relay process of its own
// (`RelayProcessEngine`, the app's) or in this process (`LocalEngine`, the relay program's).
//
// The controller keeps the ordering: it calls `join`, runs the joined session as one task, and on
// `stop` cancels that task, `close`s the session, waits for the task and then calls `idle`. A
// session publishes only what the room shows (the persona coming and going, a failure, `idle` at
// the room's own end); the controller publishes `connecting`, `waiting_for_persona` once joined,
// and `idle` at `stop`.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "vcam/expected.hpp"
#include "vcam/relay/status.hpp"
#include "vcam/runtime/cancel.hpp"

namespace vcam {

class JoinedSession {
 public:
  virtual ~JoinedSession() = default;
  [[nodiscard]] virtual std::string room_name() const = 0;
  // Relays the room until it ends or `cancel` fires, publishing through `status`.
  [[nodiscard]] virtual asio::awaitable<void> run(std::shared_ptr<StatusPublisher> status,
                                                  rt::CancelToken cancel) = 0;
  // Leaves the room and waits until that is done (for a relay process: until it has ended).
  [[nodiscard]] virtual asio::awaitable<void> close() = 0;
};

class RelayEngine {
 public:
  virtual ~RelayEngine() = default;
  // Joins the room at `ws_url` with `token`; the error's text says why not.
  [[nodiscard]] virtual asio::awaitable<Expected<std::shared_ptr<JoinedSession>>> join(
      std::string ws_url, std::string token) = 0;
  // Nothing is relayed any more: the sinks go idle.
  virtual void idle() = 0;
};

}  // namespace vcam
