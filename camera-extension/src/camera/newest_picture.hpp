// The newest picture from the input, with one owner: the input node `hold`s each new picture and
// `forget`s it when the writer or its buffer goes; the output node asks for it at each tick with
// `fresh(now)`, which gives it only while it is younger than STALE_AFTER (the placeholder's turn
// after that). Pure bookkeeping over memory the input owns, driven by the caller's clock: the
// monotonic one, so that a step of the wall clock (NTP, a resume) neither keeps a frozen picture
// nor hides fresh ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vantorel/camera_contract.hpp>

namespace camera {

class NewestPicture {
 public:
  using Clock = std::chrono::steady_clock;

  // What an output buffer may hold besides a picture's id.
  static constexpr std::uint64_t NOTHING = 0;
  static constexpr std::uint64_t PLACEHOLDER = 1;

  struct View {
    const std::uint8_t* data;  // BGRA rows of `stride` bytes
    std::uint32_t stride;
    std::uint64_t id;  // a new value for every new picture, never NOTHING or PLACEHOLDER
  };

  // A new whole picture at `data`, valid until the next `hold` or `forget`; it arrived at `now`.
  void hold(const std::uint8_t* data, std::uint32_t stride, Clock::time_point now) {
    data_ = data;
    stride_ = stride;
    id_ = next_id_++;
    arrived_ = now;
  }

  // The picture's memory is going: nothing to send from now on.
  void forget() { data_ = nullptr; }

  // The picture, while it is younger than STALE_AFTER at `now`.
  [[nodiscard]] std::optional<View> fresh(Clock::time_point now) const {
    if (data_ == nullptr || now - arrived_ >= camera_contract::STALE_AFTER) return std::nullopt;
    return View{data_, stride_, id_};
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::uint32_t stride_ = 0;
  std::uint64_t id_ = NOTHING;
  std::uint64_t next_id_ = PLACEHOLDER + 1;
  Clock::time_point arrived_{};
};

}  // namespace camera
