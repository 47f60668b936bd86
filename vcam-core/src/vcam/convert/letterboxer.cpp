/*
 * Fits I420 pictures of varying size into one ARGB canvas of fixed size, keeping their shape and
 * leaving opaque black around them. For each picture, `fit` asks `place` for the centred rectangle
 * and repaints the canvas if that rectangle moved. It then converts the picture straight into the
 * canvas or has `scale_into` resize it first. `canvas_`, `scaled_` and `placement_` carry over
 * from one picture to the next, so calls must not overlap.
 */
#include "vcam/convert/letterboxer.hpp"

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vcam {
namespace {

// libyuv names ARGB after the little-endian 32-bit word, so blue comes first in memory.
constexpr std::uint8_t FILL_PIXEL[4] = {0x00, 0x00, 0x00, 0xFF};  // blue, green, red, alpha

// Rounds down to an even number but never below 2: 607 gives 606, and 0 gives 2.
std::uint32_t even_at_least_two(std::uint32_t v) {
  return v < 3 ? 2 : (v & ~std::uint32_t{1});
}

void fill_opaque_black(std::uint8_t* pixels, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) std::memcpy(pixels + i * 4, FILL_PIXEL, 4);
}

// The canvas's byte size, computed in 32 bits as the product sizes are; a canvas whose size does
// not fit is refused rather than wrapped round.
std::size_t canvas_bytes(std::uint32_t width, std::uint32_t height) {
  // `place` never returns a side below 2, so a smaller canvas would make its `ow - cw` wrap round.
  if (width < 2 || height < 2) throw std::invalid_argument("canvas smaller than 2 x 2");
  if (std::uint64_t{width} * height * 4 > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("canvas larger than 4 GiB");
  }
  return std::size_t{width * height * 4};
}

}  // namespace

Letterboxer::Letterboxer(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), canvas_(canvas_bytes(width, height)) {
  fill_canvas();
}

// Compares the two shapes by cross-multiplying, which avoids fractions. 640 x 480 into 1280 x 720
// gives wide = 460800 and tall = 614400, so the height stays 720, the width is 460800 / 480 = 960,
// and left is 160.
Placement Letterboxer::place(std::uint32_t sw, std::uint32_t sh, std::uint32_t ow,
                             std::uint32_t oh) {
  std::uint32_t cw = ow;
  std::uint32_t ch = oh;
  // An empty picture skips the divisions by its sides and takes the whole canvas.
  if (sw != 0 && sh != 0) {
    std::uint64_t wide = std::uint64_t{sw} * oh;
    std::uint64_t tall = std::uint64_t{sh} * ow;
    if (wide > tall) {
      ch = static_cast<std::uint32_t>(tall / sw);
    } else {
      cw = static_cast<std::uint32_t>(wide / sh);
    }
  }
  cw = even_at_least_two(cw);
  ch = even_at_least_two(ch);
  return Placement{cw, ch, (ow - cw) / 2, (oh - ch) / 2};
}

void Letterboxer::fill_canvas() {
  fill_opaque_black(canvas_.data(), canvas_.size() / 4);
}

// Needs `placement_` already set by `fit`; `out` is the rectangle's top-left pixel, not the
// canvas's start.
bool Letterboxer::scale_into(const room::I420Picture& picture, std::uint8_t* out,
                             std::size_t out_stride) {
  const std::uint32_t cw = placement_->width;
  const std::uint32_t ch = placement_->height;
  const std::uint32_t chroma_w = room::I420Picture::chroma_width(cw);
  const std::uint32_t chroma_h = room::I420Picture::chroma_height(ch);
  const std::size_t luma = std::size_t{cw} * ch;
  const std::size_t chroma = std::size_t{chroma_w} * chroma_h;
  // Three planes packed without row padding, so each stride is its plane's width. The pointers are
  // taken after the resize, which may move the buffer.
  scaled_.resize(luma + 2 * chroma);
  std::uint8_t* dy = scaled_.data();
  std::uint8_t* du = dy + luma;
  std::uint8_t* dv = du + chroma;
  const room::PlaneView y = picture.y(), u = picture.u(), v = picture.v();
  const int rc = libyuv::I420Scale(y.data, y.stride, u.data, u.stride, v.data, v.stride,
                                   static_cast<int>(picture.width()),
                                   static_cast<int>(picture.height()), dy, static_cast<int>(cw), du,
                                   static_cast<int>(chroma_w), dv, static_cast<int>(chroma_w),
                                   static_cast<int>(cw), static_cast<int>(ch), libyuv::kFilterBox);
  if (rc != 0) return false;
  libyuv::I420ToARGB(dy, static_cast<int>(cw), du, static_cast<int>(chroma_w), dv,
                     static_cast<int>(chroma_w), out, static_cast<int>(out_stride),
                     static_cast<int>(cw), static_cast<int>(ch));
  return true;
}

std::span<const std::uint8_t> Letterboxer::fit(room::I420Picture picture) {
  const std::uint32_t sw = picture.width();
  const std::uint32_t sh = picture.height();
  const Placement target = place(sw, sh, width_, height_);
  // Later pictures overwrite only their own rectangle, so when it moves the old picture would stay
  // visible in the bars.
  if (placement_ != target) {
    fill_canvas();
    placement_ = target;
  }

  // The content goes straight into its rectangle of the canvas: rows of the canvas's stride.
  const std::uint32_t cw = target.width;
  const std::uint32_t ch = target.height;
  const std::size_t canvas_stride = std::size_t{width_} * 4;
  const std::size_t origin = std::size_t{target.top} * canvas_stride + std::size_t{target.left} * 4;
  const std::size_t last_row_end = origin + (ch - 1) * canvas_stride + std::size_t{cw} * 4;
  if (last_row_end > canvas_.size()) std::abort();  // placement outside the canvas: a bug
  std::uint8_t* content = canvas_.data() + origin;

  bool have_content = sw != 0 && sh != 0;
  // Already the right size: converted without going through `scaled_`.
  if (have_content && sw == cw && sh == ch) {
    const room::PlaneView y = picture.y(), u = picture.u(), v = picture.v();
    libyuv::I420ToARGB(y.data, y.stride, u.data, u.stride, v.data, v.stride, content,
                       static_cast<int>(canvas_stride), static_cast<int>(cw), static_cast<int>(ch));
  } else if (have_content) {
    have_content = scale_into(picture, content, canvas_stride);
  }
  // Also reached when scaling failed; otherwise the previous picture would remain in the
  // rectangle.
  if (!have_content) {
    // An empty picture has nothing to scale: its content area is black.
    for (std::uint32_t r = 0; r < ch; ++r) fill_opaque_black(content + r * canvas_stride, cw);
  }

  { auto consumed = std::move(picture); }
  // The span refers to `canvas_` itself, so the next call changes what it shows.
  return canvas_;
}

}  // namespace vcam
