// The relay's frame sink behind a blocking lock that can become poisoned.
//
// The lock is held for exactly one call on the sink and never across a suspension point. When a
// call on the sink throws, the lock is poisoned for good: the exception is logged once, and every
// later call through the slot is skipped silently.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "relay/sink/frame_sink.hpp"

namespace vcam {

class SinkSlot {
 public:
  explicit SinkSlot(std::unique_ptr<FrameSink> sink) : sink_(std::move(sink)) {}

  // Runs `call(sink)` under the lock and returns its result; std::nullopt when the lock is poisoned
  // or `call` threw (which poisons it). `call` must return a value.
  template <class Call>
  [[nodiscard]] auto with(Call&& call) -> std::optional<std::invoke_result_t<Call, FrameSink&>> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      return std::forward<Call>(call)(*sink_);
    } catch (...) {
      poisoned_ = true;
      report_poisoned(std::current_exception());
      return std::nullopt;
    }
  }

  // `idle` on the sink unless the lock is poisoned.
  void idle();

  [[nodiscard]] bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  static void report_poisoned(const std::exception_ptr& error);

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::unique_ptr<FrameSink> sink_;
};

}  // namespace vcam
