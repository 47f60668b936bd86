// An I420 picture: a Y plane and two chroma planes at half resolution (rounded up), each with its
// own row stride.
//
// A picture either wraps planes that someone else owns (a decoded frame of the room client) and
// holds that owner until the picture is destroyed, or owns its planes. It is move-only, so the
// owner is released exactly once: when the picture is consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vcam::room {

struct PlaneView {
  const std::uint8_t* data = nullptr;
  int stride = 0;
};

class I420Picture {
 public:
  I420Picture() = default;
  // Wraps planes that stay valid while `owner` lives; `owner`'s deleter runs when the picture goes.
  I420Picture(std::uint32_t width, std::uint32_t height, PlaneView y, PlaneView u, PlaneView v,
              std::shared_ptr<const void> owner);
  // A picture that owns its planes, every sample set to the given values.
  [[nodiscard]] static I420Picture solid(std::uint32_t width, std::uint32_t height, std::uint8_t y,
                                         std::uint8_t u, std::uint8_t v);
  // A picture that owns the given tightly packed planes (sizes as chroma_width/height say).
  [[nodiscard]] static I420Picture from_planes(std::uint32_t width, std::uint32_t height,
                                               std::vector<std::uint8_t> y,
                                               std::vector<std::uint8_t> u,
                                               std::vector<std::uint8_t> v);

  I420Picture(I420Picture&&) noexcept = default;
  I420Picture& operator=(I420Picture&&) noexcept = default;
  I420Picture(const I420Picture&) = delete;
  I420Picture& operator=(const I420Picture&) = delete;

  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }
  [[nodiscard]] PlaneView y() const { return y_; }
  [[nodiscard]] PlaneView u() const { return u_; }
  [[nodiscard]] PlaneView v() const { return v_; }

  [[nodiscard]] static std::uint32_t chroma_width(std::uint32_t width) { return (width + 1) / 2; }
  [[nodiscard]] static std::uint32_t chroma_height(std::uint32_t height) {
    return (height + 1) / 2;
  }

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  PlaneView y_, u_, v_;
  std::shared_ptr<const void> owner_;
};

}  // namespace vcam::room
