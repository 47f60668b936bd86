// A one-shot event: set once, from any thread; waiting coroutines wake then, and every later wait
// returns at once. It is an Asio concurrent channel that nobody sends on: setting closes it, and a
// receive from a closed channel completes at once.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace vcam::rt {

class Event {
 public:
  // The event must not outlive `executor`'s execution context.
  explicit Event(const asio::any_io_executor& executor) : channel_(executor) {}

  void set() { channel_.close(); }
  [[nodiscard]] bool is_set() const { return !channel_.is_open(); }
  [[nodiscard]] asio::awaitable<void> wait();

 private:
  // The flag is never sent; see AsyncMutex for why the channel has one.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

}  // namespace vcam::rt
