#include "vcam/runtime/event.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace vcam::rt {

asio::awaitable<void> Event::wait() {
  // Only the channel's close ends this receive (its error is the news), or the channel's own
  // cancellation, which nothing here asks for.
  auto closed = channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)co_await std::move(closed);
}

}  // namespace vcam::rt
