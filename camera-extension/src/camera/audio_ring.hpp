// The microphone's audio between the feed and the microphone: at most `capacity` samples, oldest
// first. A write that does not fit drops the oldest samples (the newest audio is the one to
// keep); a read takes what there is and fills the rest of its request with silence. A read leaves
// at most `slack` samples behind: a backlog beyond that (audio that came while nobody read, or a
// burst) goes first, so that what a reader hears lags the feed by no more than its own cycle and
// the slack. Audio that
// stopped coming more than `max_age` ago is dropped at the next read: a writer that went leaves
// nothing behind. Pure bookkeeping over the caller's (monotonic) clock, on the daemon's loop
// thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace camera {

class AudioRing {
 public:
  using Clock = std::chrono::steady_clock;

  AudioRing(std::size_t capacity, Clock::duration max_age, std::size_t slack = SIZE_MAX)
      : samples_(capacity), max_age_(max_age), slack_(slack) {}

  // Appends `in`, written at `now`; returns how many samples, old or new, were dropped to make it
  // fit.
  std::size_t write(std::span<const float> in, Clock::time_point now) {
    written_at_ = now;
    std::size_t dropped = 0;
    if (in.size() > samples_.size()) {
      dropped = in.size() - samples_.size();
      in = in.subspan(dropped);
    }
    const std::size_t overflow =
        std::max<std::size_t>(size_ + in.size(), samples_.size()) - samples_.size();
    start_ = (start_ + overflow) % samples_.size();
    size_ -= overflow;
    dropped += overflow;
    for (float sample : in) samples_[(start_ + size_++) % samples_.size()] = sample;
    return dropped;
  }

  // Fills `out` at `now`: the oldest samples first, silence where there are none. Returns how many
  // were audio.
  std::size_t read(std::span<float> out, Clock::time_point now) {
    if (now - written_at_ > max_age_) clear();
    if (size_ > out.size() && size_ - out.size() > slack_) {
      const std::size_t backlog = size_ - out.size() - slack_;
      start_ = (start_ + backlog) % samples_.size();
      size_ -= backlog;
    }
    const std::size_t n = std::min(out.size(), size_);
    for (std::size_t i = 0; i < n; ++i) out[i] = samples_[(start_ + i) % samples_.size()];
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0f);
    start_ = (start_ + n) % samples_.size();
    size_ -= n;
    return n;
  }

  void clear() { start_ = size_ = 0; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::vector<float> samples_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
  Clock::duration max_age_;
  std::size_t slack_;
  Clock::time_point written_at_{};
};

}  // namespace camera
