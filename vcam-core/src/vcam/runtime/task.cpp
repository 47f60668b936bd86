#include "vcam/runtime/task.hpp"

#include <asio/co_spawn.hpp>
#include <exception>

#include "vcam/log/log.hpp"

namespace vcam::rt {

asio::awaitable<void> Task::join() const {
  auto done = done_;  // the handle may go away while we wait
  if (done) co_await done->wait();
}

namespace {

// Sets the event when it goes: at the body's end, and also when the body's coroutine stack is
// destroyed without finishing (a wait whose resumer was dropped), so that no join waits forever.
struct SetOnExit {
  std::shared_ptr<Event> done;
  ~SetOnExit() { done->set(); }
};

asio::awaitable<void> run_to_end(asio::awaitable<void> body, std::shared_ptr<Event> done) {
  SetOnExit on_exit{std::move(done)};
  co_await std::move(body);
}

}  // namespace

Task spawn(const asio::any_io_executor& executor, asio::awaitable<void> body, CancelSource cancel) {
  auto done = std::make_shared<Event>(executor);
  asio::co_spawn(executor, run_to_end(std::move(body), done),
                 [done, report = log_failure("task")](std::exception_ptr error) {
                   report(std::move(error));
                   done->set();
                 });
  return Task(std::move(cancel), std::move(done));
}

std::function<void(std::exception_ptr)> log_failure(std::string what) {
  return [what = std::move(what)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log::get(log::RELAY)->error("{} failed: {}", what, e.what());
    } catch (...) {
      log::get(log::RELAY)->error("{} failed", what);
    }
  };
}

}  // namespace vcam::rt
