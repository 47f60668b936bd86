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
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <utility>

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

template <class T, class Init>
asio::awaitable<T> suspend_until(Init init) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [init = std::move(init)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        init(Resumer<T>([handler = std::move(handler), executor](T value) mutable {
          asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
          });
        }));
      },
      asio::use_awaitable);
}

}  // namespace vcam::rt
