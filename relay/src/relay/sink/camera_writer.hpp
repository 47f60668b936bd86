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
#include <type_traits>

namespace vcam {

// Why no writer was opened. The numbers appear in the sink's error texts.
enum class OpenFailure : std::int32_t {
  NoDevice = 1,  // no device with this UID is published
  NoInput = 2,   // the device has no usable input
  NoWriter = 3,  // the writer could not be created or connected
  NotYet = 4,    // the platform has not said yet what is there: ask again at the next picture
};

// What became of one picture. The numbers appear in the sink's error texts.
enum class PushResult : std::int32_t {
  Queued = 0,
  Dropped = 1,       // no free buffer, or not linked to the input yet (opening never waits)
  Unlinked = -1,     // no longer linked to the input, or failed
  Unfilled = -2,     // the buffer could not be filled
  NeverLinked = -3,  // not linked to the input within the link's grace period after opening
};

// Writes one whole picture into memory the caller does not own: its height in rows of its width x
// 4 bytes, `stride` bytes apart. A reference to a callable, kept only for the call it is passed to
// (it allocates nothing, unlike a std::function that holds a capturing lambda).
class FillPicture {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cv_t<F>, FillPicture>)  // copies stay plain copies
      FillPicture(F& fill)  // NOLINT: made from the caller's lambda where it is passed
      : context_(&fill), call_([](void* context, std::uint8_t* dst, std::size_t stride) {
          (*static_cast<F*>(context))(dst, stride);
        }) {}
  void operator()(std::uint8_t* dst, std::size_t stride) const { call_(context_, dst, stride); }

 private:
  void* context_;
  void (*call_)(void*, std::uint8_t*, std::size_t);
};

// An open writer. Destroying it stops writing. Used by one thread at a time.
class CameraWriter {
 public:
  virtual ~CameraWriter() = default;
  // Queues one picture: the writer's height in rows of its width x 4 bytes, `stride` bytes apart.
  // Never blocks.
  [[nodiscard]] virtual PushResult push(const std::uint8_t* src, std::size_t stride) = 0;
  // Queues one picture that `fill` writes straight into the next free buffer, saving the copy.
  // `fill` is not called when the picture is dropped (no free buffer, not linked). The default
  // has no buffer of its own to offer and says so with `Unfilled`; writers that can, override.
  [[nodiscard]] virtual PushResult push_filled(FillPicture /*fill*/) {
    return PushResult::Unfilled;
  }
  // Whether `push_filled` works here.
  [[nodiscard]] virtual bool fills_in_place() const { return false; }
};

using OpenedWriter = std::expected<std::unique_ptr<CameraWriter>, OpenFailure>;

// Opens a writer of `width` x `height` BGRA pictures on the input of the device `uid`.
using OpenWriter =
    std::function<OpenedWriter(std::string_view uid, std::int32_t width, std::int32_t height)>;

}  // namespace vcam
