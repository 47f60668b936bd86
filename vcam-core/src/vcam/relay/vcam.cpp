#include "vcam/relay/vcam.hpp"

#include <asio/this_coro.hpp>
#include <utility>

#include "vcam/log/log.hpp"

namespace vcam {

Vcam::Vcam(std::shared_ptr<RelayEngine> engine)
    : engine_(std::move(engine)),
      slot_(std::make_shared<Slot>()),
      status_tx_(std::make_shared<StatusPublisher>(VcamStatus::idle())) {}

asio::awaitable<Expected<>> Vcam::start(std::string ws_url, std::string token) const {
  // `run_start` takes the handle by value, so its coroutine keeps the shared parts alive even if
  // this `Vcam` is destroyed first.
  return run_start(*this, std::move(ws_url), std::move(token));
}

asio::awaitable<void> Vcam::stop() const {
  return run_stop(*this);
}

asio::awaitable<void> Vcam::run_stop(Vcam self) {
  (void)co_await stop_room(std::move(self));
}

asio::awaitable<bool> Vcam::publish_if_current(Vcam self, std::uint64_t generation,
                                               VcamStatus status) {
  // The check and the publication share one lock, so the generation cannot advance between them.
  auto guard = co_await self.slot_->lock.lock();
  if (self.slot_->generation != generation) co_return false;
  self.status_tx_->publish(std::move(status));
  co_return true;
}

asio::awaitable<Vcam::Stopped> Vcam::stop_room(Vcam self) {
  std::uint64_t generation = 0;
  {
    auto guard = co_await self.slot_->lock.lock();
    // Marks any start still joining as overtaken. If a start took generation 1 and a stop makes it
    // 2, the start finds 1 != 2 after its join and closes its own session.
    generation = ++self.slot_->generation;
    // Emptying the slot means a later stop does not close this session again. The lock stays held
    // through close and join, so the next call waits until the old room is gone.
    auto running = std::exchange(self.slot_->running, std::nullopt);
    if (running) {
      running->task.cancel();
      co_await running->session->close();
      log::get(log::RELAY)->info("vcam: left room");
      co_await running->task.join();
    }
  }
  self.engine_->idle();
  // A start or stop that began meanwhile publishes its own states; this one's `idle` must not land
  // after them.
  auto publish = publish_if_current(self, generation, VcamStatus::idle());
  const bool current = co_await std::move(publish);
  co_return Stopped{generation, current};
}

asio::awaitable<Expected<>> Vcam::run_start(Vcam self, std::string ws_url, std::string token) {
  auto stop = stop_room(self);
  const auto stopped = co_await std::move(stop);
  const auto generation = stopped.generation;
  // Overtaken by a later start or stop before connecting: that call owns the relay.
  if (!stopped.current) co_return Expected<>{};
  auto publish = publish_if_current(self, generation, VcamStatus::connecting());
  if (!co_await std::move(publish)) co_return Expected<>{};

  // Joining happens outside the lock so that a stop need not wait for a slow connection.
  auto joined = co_await self.engine_->join(std::move(ws_url), std::move(token));

  // The slot lock orders this start's publications with any stop that comes after it.
  auto guard = co_await self.slot_->lock.lock();
  const bool superseded = self.slot_->generation != generation;
  if (!joined) {
    auto message = "could not join the room: " + joined.error().message;
    // An overtaken start still returns its error to the caller, but leaves the status to the newer
    // call.
    if (!superseded) self.status_tx_->publish(VcamStatus::error(message));
    co_return fail(std::move(message));
  }

  std::shared_ptr<JoinedSession> session = std::move(*joined);
  if (superseded) {
    // A later start or stop began while this one was connecting; it owns the relay now.
    guard.unlock();
    // The session never entered the slot, so no stop would find it and it has to be closed here.
    // The lock is released first to let the newer call proceed.
    co_await session->close();
    co_return Expected<>{};
  }

  // Published before the session is spawned, so the session's own statuses come after it.
  self.status_tx_->publish(VcamStatus::waiting_for_persona());
  log::get(log::RELAY)->info("vcam: joined room {}", session->room_name());
  rt::CancelSource cancel;
  auto task = rt::spawn(co_await asio::this_coro::executor,
                        session->run(self.status_tx_, cancel.token()), cancel);
  // The lock has been held since before the spawn, so a stop cannot slip in and miss a running
  // session that is not yet in the slot.
  self.slot_->running.emplace(Running{std::move(session), std::move(task)});
  co_return Expected<>{};
}

bool stop_before_exit(rt::Runtime& runtime, const Vcam& vcam, std::chrono::milliseconds limit) {
  // The limit covers the whole stop, including any wait for the slot lock.
  if (runtime.block_on_for(vcam.stop(), limit)) return true;
  log::get(log::RELAY)
      ->warn("vcam: the room did not close within {} ms; quitting without waiting for it",
             limit.count());
  return false;
}

}  // namespace vcam
