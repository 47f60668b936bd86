#include "vcam/runtime/async_mutex.hpp"

namespace vcam::rt {

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  Resumer<Unit> next;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty()) {
      state_->locked = false;
    } else {
      // The lock passes straight to the next waiter; it never looks free in between.
      next = std::move(state_->waiters.front());
      state_->waiters.pop_front();
    }
  }
  state_.reset();
  if (next) next(Unit{});
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  auto wait = [state](Resumer<Unit> resume) {
    {
      std::lock_guard lock(state->mutex);
      if (state->locked) {
        state->waiters.push_back(std::move(resume));
        return;
      }
      state->locked = true;
    }
    resume(Unit{});
  };
  auto op = suspend_until<Unit>(std::move(wait));  // named: see Receiver::next
  co_await std::move(op);
  co_return Guard(state);
}

}  // namespace vcam::rt
