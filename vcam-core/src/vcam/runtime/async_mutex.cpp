/*
 * lock() creates the shared channel on first use, suspends until its message fits, and returns a
 * guard whose unlock() removes it.
 */
#include "vcam/runtime/async_mutex.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vcam::rt {

void AsyncMutex::Guard::unlock() {
  // Empty after a move or an earlier unlock, so a repeated call cannot take out another holder's
  // message.
  if (!slot_) return;
  slot_->try_receive([](asio::error_code, bool) {});
  slot_.reset();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->slot) state_->slot = std::make_shared<Slot>(executor, 1);
    slot = state_->slot;
  }
  // Named, not a temporary inside the co_await: g++ 12 mishandles those (see Receiver::next).
  auto send = slot->async_send(asio::error_code{}, true, asio::use_awaitable);
  co_await std::move(send);
  co_return Guard(std::move(slot));
}

}  // namespace vcam::rt
