/*
 * Starts the threads that serve the io_context and takes everything down in a fixed order: work
 * guard, context, workers, then the blocking pool.
 */
#include "vcam/runtime/runtime.hpp"

namespace vcam::rt {

Runtime::Runtime(unsigned workers) : work_(asio::make_work_guard(context_)) {
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace vcam::rt
