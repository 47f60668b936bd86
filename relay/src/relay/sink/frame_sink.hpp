// Where the relay's finished canvases go.
//
// One sink serves the relay for the whole process. It is called from several threads but never by
// two at once: the relay keeps it behind `SinkSlot`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "relay/sink/camera_writer.hpp"
#include "vcam/expected.hpp"

namespace vcam {

class FrameSink {
 public:
  virtual ~FrameSink() = default;

  // One canvas (the camera format: BGRA 1280 x 720). Precondition: `data` holds at least
  // `stride` x 720 bytes and `stride` is at least 5120. A dropped frame is not an error; an error's
  // text names its cause and stays the same for the same cause.
  [[nodiscard]] virtual Expected<> push_bgra(std::span<const std::uint8_t> data,
                                             std::size_t stride) = 0;

  // One canvas that `fill` writes straight into the sink's own memory (1280 x 720 BGRA rows,
  // `stride` bytes apart), saving the copy. Only when `fills_in_place()`; `fill` is not called
  // for a dropped frame. Same results as `push_bgra`.
  [[nodiscard]] virtual Expected<> push_filled(FillPicture /*fill*/) {
    return fail("this sink takes no canvas in place");
  }
  // Whether `push_filled` can be used now (asked under the relay's sink lock, right before).
  [[nodiscard]] virtual bool fills_in_place() const { return false; }

  // No frames will come for a while.
  virtual void idle() {}
};

// The sink without a device: accepts and discards every canvas.
class NullSink final : public FrameSink {
 public:
  [[nodiscard]] Expected<> push_bgra(std::span<const std::uint8_t>, std::size_t) override {
    return {};
  }
};

}  // namespace vcam
