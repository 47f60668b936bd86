// When the camera's output sends its next frame.
//
// Clients get at most the declared 30 frames a second, but the clock's phase follows the pictures
// coming in: a new picture goes out at once instead of waiting up to a whole period for the next
// tick, and the ticks after it (repeating it until the next one comes) keep its phase, shifted by
// GRACE: a repeat comes half a period after the next picture was due, so a picture of a steady
// source arriving up to half a period late finds no repeat just sent. With no picture arriving the
// ticks fall every period on the dot.
//
// Three bounds hold between ticks:
// - no two are closer than MIN_GAP;
// - no 31 fall within a second less TOLERANCE: a tick comes at the earliest that long after the
//   30th before it, so a tick that came early borrows from the periods after it. The tolerance is
//   what lets a source at the declared rate through as it comes: without it, one picture that came
//   late would hold back every 30th picture after it by as much, for as long as the source keeps
//   its rate (measured: 8 ms more at the median end to end); with it, the hold shrinks by the
//   tolerance every second;
// - while pictures come faster than the period (their average gap below 90 % of it), ticks keep a
//   whole period apart: such a source gets an even 30 frames a second instead of bursts of
//   pictures and pauses.
//
// Pure bookkeeping: the caller owns the timer, arms it for deadline() and sends a frame at each
// tick.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vantorel/camera_contract.hpp>

namespace camera {

class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  using time_point = Clock::time_point;
  using duration = std::chrono::nanoseconds;

  // Rounded up to the nanosecond: 30 periods are a whole second, never less.
  static constexpr duration PERIOD = std::chrono::ceil<duration>(camera_contract::FRAME_DURATION);
  static constexpr duration MIN_GAP = PERIOD * 3 / 5;  // 20 ms
  static constexpr duration GRACE = PERIOD / 2;        // 16.7 ms
  static constexpr duration TOLERANCE = PERIOD / 4;    // 8.3 ms
  static constexpr std::size_t PER_SECOND = camera_contract::FRAMES_PER_SECOND;

  // The first tick is due at once.
  void start(time_point now) {
    deadline_ = now;
    ticks_ = 0;
    pending_.reset();
    last_picture_.reset();
    picture_gap_.reset();
  }

  // A picture arrived at `now`. True when it should go out now (then call ticked(now)); otherwise
  // it waits for deadline(), which may have moved earlier.
  [[nodiscard]] bool picture(time_point now) {
    if (last_picture_) {
      const duration gap = now - *last_picture_;
      picture_gap_ = picture_gap_ ? *picture_gap_ + (gap - *picture_gap_) / 8 : gap;
    }
    last_picture_ = now;
    pending_ = now;
    const time_point allowed = earliest();
    if (now >= allowed) return true;
    deadline_ = std::min(deadline_, allowed);
    return false;
  }

  // A frame went out at `now`. The next is due a period after this tick's due time, or, when the
  // frame carried a new picture, a period and GRACE after that picture arrived; never sooner than
  // the bounds allow.
  void ticked(time_point now) {
    const time_point base = pending_ ? *pending_ + GRACE : deadline_;
    pending_.reset();
    recent_[ticks_ % PER_SECOND] = now;
    ++ticks_;
    deadline_ = base + PERIOD;
    if (deadline_ <= now) deadline_ = now + PERIOD;  // more than a period late: start afresh
    deadline_ = std::max(deadline_, earliest());
  }

  [[nodiscard]] time_point deadline() const { return deadline_; }

 private:
  // The earliest the next tick may come.
  [[nodiscard]] time_point earliest() const {
    if (ticks_ == 0) return time_point::min();
    const time_point last = recent_[(ticks_ - 1) % PER_SECOND];
    time_point at = last + MIN_GAP;
    if (picture_gap_ && *picture_gap_ < PERIOD * 9 / 10) at = std::max(at, last + PERIOD);
    if (ticks_ >= PER_SECOND) {
      at = std::max(at, recent_[ticks_ % PER_SECOND] + std::chrono::seconds(1) - TOLERANCE);
    }
    return at;
  }

  time_point deadline_{};
  std::array<time_point, PER_SECOND> recent_{};  // the last ticks, the newest at ticks_ - 1
  std::size_t ticks_ = 0;
  std::optional<time_point> last_picture_;
  std::optional<duration> picture_gap_;  // the pictures' average gap, smoothed
  std::optional<time_point> pending_;    // when the newest picture not sent yet arrived
};

}  // namespace camera
