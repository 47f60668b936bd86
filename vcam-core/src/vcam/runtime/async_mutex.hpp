// A mutual-exclusion lock for coroutines: waiting for it suspends the task, not its thread.
//
// The lock is Asio's concurrent channel with room for one message: locking sends into it (and waits
// while the message of the holder is still there), unlocking takes that message out again, which
// lets the first waiting sender in. Waiters therefore get the lock in the order they asked, and the
// lock passes straight to the next one without ever looking free in between. The guard unlocks when
// destroyed, on any thread.
//
// The channel is made by the first `lock()`, on that coroutine's executor; the mutex must not
// outlive that executor's execution context.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <mutex>

namespace vcam::rt {

class AsyncMutex {
  // The message carries a flag only because Asio 1.22 cannot instantiate a channel of plain
  // `void(error_code)`.
  using Slot = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        slot_ = std::move(other.slot_);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    void unlock();

   private:
    std::shared_ptr<Slot> slot_;
  };

  [[nodiscard]] asio::awaitable<Guard> lock();

 private:
  struct State {
    std::mutex mutex;
    std::shared_ptr<Slot> slot;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vcam::rt
