// A mutual-exclusion lock for coroutines: waiting for it suspends the task, not its thread.
// Waiters get the lock in the order they asked. The guard unlocks when destroyed, on any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "vcam/runtime/suspend.hpp"

namespace vcam::rt {

class AsyncMutex {
  struct State {
    std::mutex mutex;
    bool locked = false;
    std::deque<Resumer<Unit>> waiters;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    void unlock();

   private:
    std::shared_ptr<State> state_;
  };

  [[nodiscard]] asio::awaitable<Guard> lock();

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vcam::rt
