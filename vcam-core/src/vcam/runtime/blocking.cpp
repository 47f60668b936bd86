#include "vcam/runtime/blocking.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

namespace vcam::rt {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);  // named: the timer must outlive the wait's awaitable
}

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, CancelToken cancel) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, duration);
  // Posted, so the timer is only ever touched on this coroutine's strand, after its wait started.
  const auto registration =
      cancel.on_cancel([executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
  asio::error_code error;
  auto wait = timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
  co_await std::move(wait);
  co_return !error && !cancel.cancelled();
}

}  // namespace vcam::rt
