// When the camera's output sends its next frame.
//
// Clients get a steady 30 frames a second, but the clock's phase follows the pictures coming in: a
// new picture goes out at once instead of waiting up to a whole period for the next tick, and the
// ticks after it (repeating it until the next one comes) keep its phase, shifted by GRACE: a repeat
// comes half a period after the next picture was due, so a picture of a steady source arriving up
// to half a period late finds no repeat just sent, and clients still get 30 frames a second from a
// source whose pictures come unevenly (a shorter grace would add repeats there). With no
// picture arriving the ticks fall every period on the dot. No two ticks are ever closer than
// MIN_GAP: a picture that comes sooner after a tick goes out MIN_GAP after it.
//
// Pure bookkeeping: the caller owns the timer, arms it for deadline() and sends a frame at each
// tick.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <vantorel/camera_contract.hpp>

namespace camera {

class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  using time_point = Clock::time_point;
  using duration = std::chrono::nanoseconds;

  static constexpr duration PERIOD =
      std::chrono::duration_cast<duration>(camera_contract::FRAME_DURATION);
  static constexpr duration MIN_GAP = PERIOD * 3 / 5;  // 20 ms: at most 50 ticks in a burst
  static constexpr duration GRACE = PERIOD / 2;        // 16.7 ms

  // The first tick is due at once.
  void start(time_point now) {
    deadline_ = now;
    last_tick_.reset();
    pending_.reset();
  }

  // A picture arrived at `now`. True when it should go out now (then call ticked(now)); otherwise
  // it waits for deadline(), which may have moved earlier.
  [[nodiscard]] bool picture(time_point now) {
    pending_ = now;
    if (!last_tick_ || now - *last_tick_ >= MIN_GAP) return true;
    deadline_ = std::min(deadline_, *last_tick_ + MIN_GAP);
    return false;
  }

  // A frame went out at `now`. The next is due a period after this tick's due time, or, when the
  // frame carried a new picture, a period and GRACE after that picture arrived.
  void ticked(time_point now) {
    const time_point base = pending_ ? *pending_ + GRACE : deadline_;
    pending_.reset();
    last_tick_ = now;
    deadline_ = base + PERIOD;
    if (deadline_ <= now) deadline_ = now + PERIOD;  // more than a period late: start afresh
  }

  [[nodiscard]] time_point deadline() const { return deadline_; }

 private:
  time_point deadline_{};
  std::optional<time_point> last_tick_;
  std::optional<time_point> pending_;  // when the newest picture not sent yet arrived
};

}  // namespace camera
