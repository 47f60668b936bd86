// Bridges callback-style completion into Asio coroutines.
//
// `suspend_until<T>(init)` suspends the calling coroutine and calls `init` with a `Resumer<T>`.
// Whoever holds the resumer may call it once, from any thread; the coroutine then resumes on its
// own executor with that value. A resumer destroyed without being called destroys the suspended
// coroutine along with it (this is how pending waits are torn down when their owner goes away).
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <utility>

#include "vcam/runtime/recycling.hpp"

namespace vcam::rt {

// The value of a wait that completes with nothing to say.
struct Unit {};

template <class T>
class Resumer {
 public:
  Resumer() = default;
  explicit Resumer(std::move_only_function<void(T)> fn) : fn_(std::move(fn)) {}

  explicit operator bool() const { return static_cast<bool>(fn_); }

  // Resumes the waiting coroutine with `value`. Call at most once.
  void operator()(T value) {
    auto fn = std::exchange(fn_, nullptr);
    if (fn) fn(std::move(value));
  }

 private:
  std::move_only_function<void(T)> fn_;
};

namespace detail {
// Resumes `handler` with `value` on the handler's own executor. When that is the io_context's, the
// post's memory is recycled: a picture's wait is resumed this way 30 times a second from the room
// client's thread, and the io_context would otherwise allocate for each.
template <class Handler, class T>
void post_resume(Handler handler, T value) {
  auto executor = asio::get_associated_executor(handler);
  auto resume = [handler = std::move(handler), value = std::move(value)]() mutable {
    std::move(handler)(std::move(value));
  };
  if (const auto* context = executor.template target<asio::io_context::executor_type>()) {
    asio::post(*context, asio::bind_allocator(RecyclingAllocator<void>(), std::move(resume)));
  } else {
    asio::post(executor, std::move(resume));
  }
}
}  // namespace detail

template <class T, class Init>
asio::awaitable<T> suspend_until(Init init) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [init = std::move(init)](auto handler) mutable {
        // Only the handler is captured (its executor is asked for when it is resumed), so the
        // resumer keeps it without allocating.
        init(Resumer<T>([handler = std::move(handler)](T value) mutable {
          detail::post_resume(std::move(handler), std::move(value));
        }));
      },
      asio::use_awaitable);
}

}  // namespace vcam::rt
