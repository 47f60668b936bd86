// The relay's async runtime: one Asio io_context served by a small pool of worker threads.
//
// Tasks run on any worker. `block_on` runs a coroutine to completion for a plain thread that is not
// a worker (the application's exit path) and blocks that thread meanwhile. Calls that block (a
// download, a file tree's copy) run on a separate pool through `run_blocking` (blocking.hpp), so
// that they never hold a worker. Destroying the runtime stops the workers and joins them;
// coroutines still suspended on the context are destroyed.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace vcam::rt {

class Runtime {
 public:
  explicit Runtime(unsigned workers = 2);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  [[nodiscard]] asio::any_io_executor executor() { return context_.get_executor(); }
  // The pool for calls that block; see run_blocking.
  [[nodiscard]] asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

  // Runs `work` on the runtime and waits for its result on the calling thread, which must not be a
  // worker of this runtime. Exceptions of `work` are rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> work) {
    return asio::co_spawn(context_, std::move(work), asio::use_future).get();
  }

  // As `block_on`, but waits at most `timeout`; the work goes on running on the runtime after that.
  // True when it finished in time (its exception, if any, is rethrown here).
  template <class Rep, class Period>
  bool block_on_for(asio::awaitable<void> work, std::chrono::duration<Rep, Period> timeout) {
    auto done = asio::co_spawn(context_, std::move(work), asio::use_future);
    if (done.wait_for(timeout) != std::future_status::ready) return false;
    done.get();
    return true;
  }

  // Stops the workers and joins them, then the blocking pool: a blocking call that is running is
  // waited for (make long ones stoppable), one not yet started is dropped. Idempotent.
  void shutdown();

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  asio::thread_pool blocking_{1};
};

}  // namespace vcam::rt
