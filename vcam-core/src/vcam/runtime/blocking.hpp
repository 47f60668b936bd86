// Waiting without holding a thread: timers for coroutines, and a hand-off for calls that block.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <functional>
#include <type_traits>

#include "vcam/runtime/cancel.hpp"
#include "vcam/runtime/suspend.hpp"

namespace vcam::rt {

// Waits `duration` on the calling coroutine's executor.
[[nodiscard]] asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// As above, but ends early when `cancel` fires: true when the whole time has passed. The calling
// coroutine must run on a strand (or a one-thread context): a cancel from another thread reaches
// the timer through it.
[[nodiscard]] asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration,
                                              CancelToken cancel);

// Runs `work` on `pool` (the runtime's blocking executor) and resumes the calling coroutine on its
// own executor with the result. When the pool is stopped before the work starts, the work is
// dropped and the waiting coroutine is destroyed with it.
template <class Work, class T = std::invoke_result_t<Work&>>
asio::awaitable<T> run_blocking(asio::any_io_executor pool, Work work) {
  auto wait =
      suspend_until<T>([pool = std::move(pool), work = std::move(work)](Resumer<T> resume) mutable {
        asio::post(pool, [work = std::move(work), resume = std::move(resume)]() mutable {
          resume(work());
        });
      });
  auto value = co_await std::move(wait);
  co_return value;
}

}  // namespace vcam::rt
