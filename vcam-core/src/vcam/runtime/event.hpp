// A one-shot event: set once, from any thread; waiters (coroutines or plain threads) wake then,
// and every later wait returns at once.
#pragma once

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "vcam/runtime/suspend.hpp"

namespace vcam::rt {

class Event {
 public:
  void set();
  [[nodiscard]] bool is_set() const;
  [[nodiscard]] asio::awaitable<void> wait();
  // Blocks the calling thread; never call it from a runtime worker.
  void wait_blocking() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  std::vector<Resumer<Unit>> waiters_;
};

}  // namespace vcam::rt
