// The relay controller: joins a LiveKit room when asked, relays the persona's video to the frame
// sink and its sound to the audio sink, and publishes the relay's state.
//
// A `Vcam` is a handle: copies share the same sink, room slot and status publisher, and every copy
// controls the same relay. `start` and `stop` are coroutines for the relay's runtime; `stop` can
// also be run to completion from a plain thread with `Runtime::block_on` (the exit path).
//
// Ordering: `start` and `stop` are serialised by the room slot's async lock, which `stop` holds
// across closing the room. The last call wins: every publication of a `start` or `stop` happens
// under the slot lock and only while no later call has begun, so none lands after the
// publications of the call that overtook it. A `start` overtaken before it connects does not
// connect at all; one that finishes connecting after a later `start` or `stop` has begun leaves
// its fresh room again without publishing anything, so no room is ever left joined behind the
// slot's back. `stop` cancels the room session and its pumps and
// waits for them, so no pump writes to the sink once `stop` has returned.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vcam/expected.hpp"
#include "vcam/relay/engine.hpp"
#include "vcam/relay/status.hpp"
#include "vcam/runtime/async_mutex.hpp"
#include "vcam/runtime/runtime.hpp"
#include "vcam/runtime/task.hpp"

namespace vcam {

class Vcam {
 public:
  // Status `idle`, no room; rooms are relayed by `engine` (the app's: a relay process per room).
  explicit Vcam(std::shared_ptr<RelayEngine> engine);

  // Leaves any joined room, then joins the room at `ws_url` with `token` (automatic subscription
  // on, the client's other defaults kept). Fails with "could not join the room: {error}", which is
  // also published as status `error`.
  [[nodiscard]] asio::awaitable<Expected<>> start(std::string ws_url, std::string token) const;

  // Leaves the joined room (if any), tells the sink to go idle and publishes `idle`. Never fails.
  [[nodiscard]] asio::awaitable<void> stop() const;

  // A copy of the current status; never waits.
  [[nodiscard]] VcamStatus status() const { return status_tx_->get(); }

  // An observer that treats the current status as seen and wakes on the next publication.
  [[nodiscard]] StatusObserver subscribe_status() const { return status_tx_->subscribe(); }

  // Calls `tap` synchronously with every published status, in order (diagnostics, recording).
  void tap_status(std::function<void(const VcamStatus&)> tap) const {
    status_tx_->add_tap(std::move(tap));
  }

 private:
  struct Running {
    std::shared_ptr<JoinedSession> session;
    rt::Task task;
  };
  struct Slot {
    rt::AsyncMutex lock;
    std::optional<Running> running;
    std::uint64_t generation = 0;  // advanced by every stop, including the one inside start
  };

  static asio::awaitable<Expected<>> run_start(Vcam self, std::string ws_url, std::string token);
  static asio::awaitable<void> run_stop(Vcam self);
  struct Stopped {
    std::uint64_t generation;  // the generation this stop began
    bool current;              // no later start or stop had begun when it published `idle`
  };
  static asio::awaitable<Stopped> stop_room(Vcam self);
  // Publishes `status` under the slot lock unless a later start or stop has begun since
  // `generation`; true when it did.
  static asio::awaitable<bool> publish_if_current(Vcam self, std::uint64_t generation,
                                                  VcamStatus status);

  std::shared_ptr<RelayEngine> engine_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<StatusPublisher> status_tx_;
};

// The exit path: runs `vcam.stop()` on `runtime` from a plain thread and waits for it at most
// `limit`. A room that does not close in time is left to the runtime (it is ended with the
// process); that is logged and the function returns false.
bool stop_before_exit(rt::Runtime& runtime, const Vcam& vcam, std::chrono::milliseconds limit);

}  // namespace vcam
