/*
 * A ring buffer whose reader also tunes how much stays queued. `push` adds at the end and
 * overwrites the oldest when full; `take` gives owed silence first, then queued sound, and
 * measures shortfalls and the lowest level left. Once enough samples have been asked for,
 * `end_window` uses those measurements to adjust the spare and trim lag. There is no lock, so
 * callers must keep the calls apart.
 */
#include "relay/sink/feed_queue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vcam {

// `capacity` and `quantum` must not be zero, since both are used as divisors.
FeedQueue::FeedQueue(FeedQueueShape shape)
    : shape_(shape),
      ring_(shape.capacity),
      spare_(std::max(shape.start_spare, shape.quantum)),
      low_water_(SIZE_MAX) {}

void FeedQueue::push(std::span<const float> samples) {
  if (samples.empty()) return;
  fed_ = true;
  if (samples.size() >= ring_.size()) samples = samples.last(ring_.size());
  // Taking the larger value first keeps the unsigned subtraction from wrapping: with room for 100,
  // 90 queued and 20 new, it gives 10; with 50 queued, 0.
  const std::size_t overflow = std::max(size_ + samples.size(), ring_.size()) - ring_.size();
  start_ = (start_ + overflow) % ring_.size();
  size_ -= overflow;
  for (float sample : samples) {
    // Nothing that is not a sound reaches a listener: no NaN, no infinity (which a mixer or a
    // resampler downstream would spread over everything after it).
    if (!std::isfinite(sample)) sample = std::isnan(sample) ? 0.0f : std::copysign(1.0f, sample);
    ring_[(start_ + size_++) % ring_.size()] = sample;
  }
}

void FeedQueue::clear() {
  start_ = size_ = 0;
  owed_ = hold_;
  fed_ = false;
  shortfall_ = 0;
  low_water_ = SIZE_MAX;
}

void FeedQueue::set_hold(std::size_t samples) {
  samples = std::min(samples, ring_.size());
  if (samples > hold_) {
    owed_ += samples - hold_;
  } else {
    // Silence not yet given is cancelled first: lowering the hold from 480 to 0 with 200 owed
    // clears those 200, and the 280 already played are left to the window's trim.
    owed_ -= std::min(owed_, hold_ - samples);
  }
  hold_ = samples;
}

std::size_t FeedQueue::take(std::span<float> out) {
  const std::size_t silence = std::min(out.size(), owed_);
  std::fill_n(out.begin(), silence, 0.0f);
  owed_ -= silence;
  const std::size_t from_queue = std::min(out.size() - silence, size_);
  for (std::size_t i = 0; i < from_queue; ++i) {
    out[silence + i] = ring_[(start_ + i) % ring_.size()];
  }
  start_ = (start_ + from_queue) % ring_.size();
  size_ -= from_queue;
  const std::size_t given = silence + from_queue;

  // Owed silence counts as given, so a cycle filled by the hold is no starvation.
  if (fed_ && given < out.size()) {
    // Starving: the spare becomes what this stall has cost so far, in whole quanta.
    shortfall_ += out.size() - given;
    // Rounds up: 500 missing samples with a quantum of 480 make 2 quanta, a spare of 960 if
    // `max_spare` allows it.
    const std::size_t quanta = (shortfall_ + shape_.quantum - 1) / shape_.quantum;
    spare_ = std::max(spare_, std::min(quanta * shape_.quantum, shape_.max_spare));
    starved_in_window_ = true;
  } else {
    shortfall_ = 0;
  }
  low_water_ = std::min(low_water_, size_);
  taken_ += out.size();
  if (taken_ >= shape_.window) end_window();
  return given;
}

void FeedQueue::end_window() {
  if (starved_in_window_) {
    calm_ = 0;
  } else if (++calm_ >= shape_.calm_windows) {
    calm_ = 0;
    spare_ = std::max(shape_.quantum, spare_ - std::min(spare_, shape_.quantum));
  }
  const std::size_t keep = spare_ + hold_;
  if (low_water_ != SIZE_MAX && low_water_ > keep) {
    // `take` has just lowered `low_water_` to at most `size_`, so the trim cannot exceed what is
    // queued. A low of 1500 with 960 to keep drops 540.
    const std::size_t lag = low_water_ - keep;
    start_ = (start_ + lag) % ring_.size();
    size_ -= lag;
  }
  low_water_ = SIZE_MAX;
  taken_ = 0;
  starved_in_window_ = false;
}

}  // namespace vcam
