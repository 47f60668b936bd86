// The letterboxer as it was first written, kept as the yardstick for tests and benchmarks: the
// content is converted into a scratch picture of its own size and then copied row by row into the
// canvas. `Letterboxer` must produce the same bytes, faster.
#pragma once

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "relay/letterboxer.hpp"

namespace vcam::reference {

// Scales an I420 picture when its size differs from the target, converts it and places it in
// canvas_, which fit() returns as a view. The three buffers live between calls, so the next fit()
// overwrites the pixels behind an earlier span, and the span must not outlive the object. Bars are
// painted only when the placement changes; between changes each call rewrites just the content
// rectangle.
class ScratchLetterboxer {
 public:
  ScratchLetterboxer(std::uint32_t width, std::uint32_t height)
      : width_(width), height_(height), canvas_(std::size_t{width} * height * 4) {
    fill_black(canvas_.data(), canvas_.size() / 4);
  }

  std::span<const std::uint8_t> fit(const room::I420Picture& picture) {
    const std::uint32_t sw = picture.width();
    const std::uint32_t sh = picture.height();
    const Placement target = Letterboxer::place(sw, sh, width_, height_);
    // An empty placement_ differs from every target, so the first call paints too. Later, a moved
    // or shrunken rectangle would otherwise leave old pixels in the bars.
    if (placement_ != target) {
      fill_black(canvas_.data(), canvas_.size() / 4);
      placement_ = target;
    }
    const std::uint32_t cw = target.width;
    const std::uint32_t ch = target.height;
    const std::size_t row_bytes = std::size_t{cw} * 4;
    scratch_.resize(row_bytes * ch);

    room::PlaneView y = picture.y(), u = picture.u(), v = picture.v();
    bool have_content = sw != 0 && sh != 0;
    if (have_content && (sw != cw || sh != ch)) {
      const std::uint32_t chroma_w = room::I420Picture::chroma_width(cw);
      const std::uint32_t chroma_h = room::I420Picture::chroma_height(ch);
      const std::size_t luma = std::size_t{cw} * ch;
      const std::size_t chroma = std::size_t{chroma_w} * chroma_h;
      // One allocation holds Y, U and V back to back. For 640 x 360 content that is 230400 + 2 *
      // 57600 = 345600 bytes.
      scaled_.resize(luma + 2 * chroma);
      std::uint8_t* dy = scaled_.data();
      std::uint8_t* du = dy + luma;
      std::uint8_t* dv = du + chroma;
      // Zero means success; on failure the rectangle turns black instead of showing a half-written
      // scale.
      have_content =
          libyuv::I420Scale(y.data, y.stride, u.data, u.stride, v.data, v.stride,
                            static_cast<int>(sw), static_cast<int>(sh), dy, static_cast<int>(cw),
                            du, static_cast<int>(chroma_w), dv, static_cast<int>(chroma_w),
                            static_cast<int>(cw), static_cast<int>(ch), libyuv::kFilterBox) == 0;
      y = {dy, static_cast<int>(cw)};
      u = {du, static_cast<int>(chroma_w)};
      v = {dv, static_cast<int>(chroma_w)};
    }
    if (have_content) {
      libyuv::I420ToARGB(y.data, y.stride, u.data, u.stride, v.data, v.stride, scratch_.data(),
                         static_cast<int>(row_bytes), static_cast<int>(cw), static_cast<int>(ch));
    } else {
      fill_black(scratch_.data(), scratch_.size() / 4);
    }
    const std::size_t canvas_stride = std::size_t{width_} * 4;
    for (std::uint32_t r = 0; r < ch; ++r) {
      // With left 160 and top 0 on a 1280-pixel-wide canvas, row 1 starts at byte 5120 + 640 =
      // 5760.
      std::memcpy(canvas_.data() + (std::size_t{target.top} + r) * canvas_stride +
                      std::size_t{target.left} * 4,
                  scratch_.data() + r * row_bytes, row_bytes);
    }
    return canvas_;
  }

  [[nodiscard]] std::optional<Placement> placement() const { return placement_; }

 private:
  static void fill_black(std::uint8_t* pixels, std::size_t count) {
    // libyuv's ARGB lies in memory as B, G, R, A, so the opaque alpha is the last byte.
    static constexpr std::uint8_t BLACK[4] = {0x00, 0x00, 0x00, 0xFF};
    for (std::size_t i = 0; i < count; ++i) std::memcpy(pixels + i * 4, BLACK, 4);
  }

  std::uint32_t width_, height_;
  std::vector<std::uint8_t> canvas_, scratch_, scaled_;
  std::optional<Placement> placement_;
};

}  // namespace vcam::reference
