// Tasks on the relay's runtime.
//
// `spawn` starts a coroutine as an independent task and returns its `Task` handle. The handle is
// what cancels the task (through the `CancelSource` the caller made for it) and what waits for its
// end. Dropping the handle neither cancels nor detaches anything the task itself holds; the task
// keeps running until it returns. A task whose coroutine stack is destroyed without returning (its
// pending wait was dropped) counts as ended too: `join` never waits for a task that cannot end.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "vcam/runtime/cancel.hpp"
#include "vcam/runtime/event.hpp"

namespace vcam::rt {

class Task {
 public:
  Task() = default;
  Task(CancelSource cancel, std::shared_ptr<Event> done)
      : cancel_(std::move(cancel)), done_(std::move(done)) {}

  // Requests cancellation; the task ends at its next suspension point.
  void cancel() const { cancel_.cancel(); }
  [[nodiscard]] bool finished() const { return !done_ || done_->is_set(); }
  // Waits until the task body has returned.
  [[nodiscard]] asio::awaitable<void> join() const;

 private:
  CancelSource cancel_;
  std::shared_ptr<Event> done_;
};

// Starts `body` on `executor`. `cancel` must be the source whose token `body` watches. An exception
// leaving the body is logged at error level and ends the task.
Task spawn(const asio::any_io_executor& executor, asio::awaitable<void> body, CancelSource cancel);

// A completion for `asio::co_spawn` of work nobody waits for: an exception that ends the work is
// logged at error level as "{what} failed: {error}" instead of vanishing.
[[nodiscard]] std::function<void(std::exception_ptr)> log_failure(std::string what);

}  // namespace vcam::rt
