// Helpers that drive coroutines deterministically on a single-threaded io_context owned by the
// test, and log capture.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vcam/log/log.hpp"

namespace vcam::test {

// Runs ready handlers until nothing is left to run. Waits parked in the runtime's own primitives
// do not count as work for Asio, so without the guard the context would stop as soon as every task
// is parked, and handlers posted after that point would not run in this poll.
inline void settle(asio::io_context& context) {
  auto guard = asio::make_work_guard(context);
  context.restart();
  context.poll();
}

// Runs `work` on `context` until it completes; throws if it cannot complete without outside help.
// (A future's value is handed over on Asio's system executor, so it may land a moment after the
// coroutine finished.)
template <class T>
T run(asio::io_context& context, asio::awaitable<T> work) {
  auto result = asio::co_spawn(context, std::move(work), asio::use_future);
  for (int i = 0; i < 2000; ++i) {
    settle(context);
    if (result.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
      return result.get();
    }
  }
  throw std::runtime_error("coroutine did not complete");
}

// Whether a future of a coroutine spawned on `context` becomes ready (see `run`).
template <class T>
bool completes(asio::io_context& context, std::future<T>& result) {
  for (int i = 0; i < 200; ++i) {
    settle(context);
    if (result.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return true;
  }
  return false;
}

// Waits (up to 5 s) until `done()` holds, for work that other threads finish.
template <class Done>
bool settle_until(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Log lines captured from every target.
struct LogLine {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> texts(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                      std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Installs a capture sink with the default filter for the life of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    log::configure(log::Filter::parse(log::DEFAULT_FILTER), {sink_});
  }
  ~LogCapture() { log::configure(log::Filter::parse(log::DEFAULT_FILTER), {}); }
  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace vcam::test
