/*
 * Turns running receiver totals into a hold for the picture or the sound. `SoundLag` compares two
 * readings to get a lag; the caller passes it to `HoldController::step`, which moves one signed
 * hold toward it. Neither class locks its state.
 */
#include "relay/picture_hold.hpp"

#include <algorithm>

namespace vcam {

using std::chrono::microseconds;

HoldController::HoldController(HoldShape shape) : shape_(shape) {}

Holds HoldController::step(bool sound, std::optional<microseconds> lag, microseconds elapsed) {
  if (!sound) {
    sound_ = false;
    signed_hold_ = microseconds(0);
  } else {
    if (!sound_) signed_hold_ = std::clamp(shape_.start, -shape_.max, shape_.max);
    sound_ = true;
    if (lag) {
      const microseconds target = std::clamp(*lag, -shape_.max, shape_.max);
      // At 5000 a second, 500 ms allows 2500 us; under 200 us rounds to no movement. A negative
      // `elapsed` would reverse the clamp's bounds.
      const auto most = microseconds(shape_.rate.count() * elapsed.count() / 1'000'000);
      signed_hold_ += std::clamp(target - signed_hold_, -most, most);
    }
  }
  // A signed hold of -12000 gives picture 0 and sound 12000.
  holds_ = {.picture = std::max(signed_hold_, microseconds(0)),
            .sound = std::max(-signed_hold_, microseconds(0))};
  return holds_;
}

namespace {

// The mean of `total`'s growth per item over the stretch, in microseconds; nothing when no item
// came.
std::optional<double> mean_us(double total_before, double total_now, std::uint64_t count_before,
                              std::uint64_t count_now) {
  // Guards the division against zero and the unsigned subtraction against wrapping when a counter
  // restarts.
  if (count_now <= count_before || total_now < total_before) return std::nullopt;
  return (total_now - total_before) * 1e6 / static_cast<double>(count_now - count_before);
}

}  // namespace

std::optional<microseconds> SoundLag::update(const room::ReceiveDelays& audio,
                                             const room::ReceiveDelays& video,
                                             microseconds microphone_path) {
  std::optional<microseconds> lag;
  if (audio_ && video_) {
    const auto sound = mean_us(audio_->jitter_buffer_delay_s, audio.jitter_buffer_delay_s,
                               audio_->jitter_buffer_emitted, audio.jitter_buffer_emitted);
    // A frame's processing runs from its first packet in to its decoding: its jitter buffer's
    // wait is part of it.
    const auto decoded = mean_us(video_->processing_delay_s, video.processing_delay_s,
                                 video_->decoded, video.decoded);
    if (sound && decoded) {
      // With sound 60000, decoded 20000 and path 40000 the lag is 105000, which `step` cuts to its
      // maximum.
      lag = microseconds(static_cast<std::int64_t>(*sound - *decoded)) + microphone_path -
            CAMERA_PATH + SENDER_LAG;
    }
  }
  // Stored even without a result, so the next stretch starts here.
  audio_ = audio;
  video_ = video;
  return lag;
}

}  // namespace vcam
