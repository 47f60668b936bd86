// A one-shot event: set once, from any thread; waiting coroutines wake then,
// and every later wait returns at once.
#pragma once

#include <asio/awaitable.hpp>
#include <mutex>
#include <vector>

#include "vcam/runtime/suspend.hpp"

namespace vcam::rt {

class Event {
 public:
  void set();
  [[nodiscard]] bool is_set() const;
  [[nodiscard]] asio::awaitable<void> wait();

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<Resumer<Unit>> waiters_;
};

}  // namespace vcam::rt
