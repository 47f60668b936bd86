// The monotonic clock the relay reads, injectable so that pacing can be tested without waiting.
#pragma once

#include <atomic>
#include <chrono>

namespace vcam::rt {

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  [[nodiscard]] virtual time_point now() const = 0;
};

class SteadyClock final : public MonotonicClock {
 public:
  [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to.
class ManualClock final : public MonotonicClock {
 public:
  [[nodiscard]] time_point now() const override {
    return time_point(std::chrono::steady_clock::duration(ticks_.load()));
  }
  void advance(std::chrono::steady_clock::duration by) { ticks_ += by.count(); }

 private:
  std::atomic<std::chrono::steady_clock::rep> ticks_{
      std::chrono::steady_clock::duration(std::chrono::hours(1)).count()};
};

}  // namespace vcam::rt
