// The one seam between the camera sink and the camera daemon's input: a writer, open on the
// input, that takes one picture per push. The platform provides the way to open one (on Linux a
// PipeWire stream, platform_sink.hpp); the sink decides when.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

namespace vcam {

// Why no writer was opened. The numbers appear in the sink's error texts.
enum class OpenFailure : std::int32_t {
  NoDevice = 1,  // no device with this UID is published
  NoInput = 2,   // the device has no usable input
  NoWriter = 3,  // the writer could not be created or connected
};

// What became of one picture. The numbers appear in the sink's error texts.
enum class PushResult : std::int32_t {
  Queued = 0,
  Dropped = 1,       // no free buffer, or not linked to the input yet (opening never waits)
  Unlinked = -1,     // no longer linked to the input, or failed
  Unfilled = -2,     // the buffer could not be filled
  NeverLinked = -3,  // not linked to the input within the link's grace period after opening
};

// An open writer. Destroying it stops writing. Used by one thread at a time.
class CameraWriter {
 public:
  virtual ~CameraWriter() = default;
  // Queues one picture: the writer's height in rows of its width x 4 bytes, `stride` bytes apart.
  // Never blocks.
  [[nodiscard]] virtual PushResult push(const std::uint8_t* src, std::size_t stride) = 0;
};

using OpenedWriter = std::expected<std::unique_ptr<CameraWriter>, OpenFailure>;

// Opens a writer of `width` x `height` BGRA pictures on the input of the device `uid`.
using OpenWriter =
    std::function<OpenedWriter(std::string_view uid, std::int32_t width, std::int32_t height)>;

}  // namespace vcam
