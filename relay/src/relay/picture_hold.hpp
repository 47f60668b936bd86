// Holding the persona's picture back for its sound.
//
// The room delivers the persona's sound later than its picture: its audio waits in the receiver's
// jitter buffer (Opus in 20 ms packets) while a video frame is decoded as it lands, and the
// microphone's writer keeps a spare for the deliveries' jitter. So that the voice stays on the
// lips, the relay holds each picture for D before it letterboxes it:
//
//   - `SoundLag` estimates, once a stretch (about a second), how much later the sound reaches the
//     microphone than the picture reaches the camera: the mean audio jitter-buffer delay of the
//     stretch, less the mean video processing delay (first packet in to decoded), plus what the
//     microphone's path keeps (its writer's spare and one cycle), less the camera's own path
//     (CAMERA_PATH), plus SENDER_LAG (what the receiver cannot see: the sender fills a 20 ms audio
//     packet before it sends it, a picture goes at once; 30 ms, where the estimate with 10 ms came
//     out 20-30 ms short of what camera and microphone clients measured).
//   - `HoldController` moves D toward that estimate by at most `rate` a second, so that no picture
//     visibly jumps, within 0…`max`; it starts each session at `start`, and goes back to 0 while no
//     sound is relayed. An estimate below 0 (the picture later than the sound) gives a hold of the
//     sound instead, by as much, within the same bounds.
//   - `PictureHold` is where the controller leaves D for the frame pump; any thread.
//
// Pure bookkeeping on values the caller passes in.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "vcam/room/room.hpp"

namespace vcam {

// The bound of either hold, the picture's (the frame pump's wait) and the sound's (the
// microphone writer's delay line).
inline constexpr std::chrono::milliseconds MAX_PICTURE_HOLD{80};
inline constexpr std::chrono::microseconds CAMERA_PATH{5'000};
inline constexpr std::chrono::microseconds SENDER_LAG{30'000};

struct HoldShape {
  std::chrono::microseconds max = MAX_PICTURE_HOLD;
  std::chrono::microseconds rate{5'000};  // a second
  std::chrono::microseconds start{40'000};
};

// What the controller decided: the picture's hold and the sound's; at most one is above 0.
struct Holds {
  std::chrono::microseconds picture{0};
  std::chrono::microseconds sound{0};
  bool operator==(const Holds&) const = default;
};

class HoldController {
 public:
  explicit HoldController(HoldShape shape = {});

  // One step, `elapsed` after the last. `sound`: whether the persona's sound is relayed now
  // (without it both holds are 0 at once; when it starts, the picture's hold starts at `start`).
  // `lag`: the sound's lag behind the picture, when there is a new estimate.
  Holds step(bool sound, std::optional<std::chrono::microseconds> lag,
             std::chrono::microseconds elapsed);
  [[nodiscard]] Holds holds() const { return holds_; }

 private:
  HoldShape shape_;
  bool sound_ = false;
  std::chrono::microseconds signed_hold_{0};  // > 0 holds the picture, < 0 the sound
  Holds holds_;
};

class SoundLag {
 public:
  // The lag over the stretch since the last reading; nothing on the first reading, or when either
  // stream delivered nothing in between. `microphone_path` is what the microphone's writer keeps.
  std::optional<std::chrono::microseconds> update(const room::ReceiveDelays& audio,
                                                  const room::ReceiveDelays& video,
                                                  std::chrono::microseconds microphone_path);

 private:
  std::optional<room::ReceiveDelays> audio_, video_;
};

class PictureHold {
 public:
  void set(std::chrono::microseconds hold) { hold_.store(hold.count()); }
  [[nodiscard]] std::chrono::microseconds get() const {
    return std::chrono::microseconds(hold_.load());
  }

 private:
  std::atomic<std::int64_t> hold_{0};
};

}  // namespace vcam
