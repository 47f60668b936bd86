#include "relay/letterboxer.hpp"

#include <immintrin.h>
#include <libyuv/convert_argb.h>
#include <libyuv/cpu_id.h>
#include <libyuv/row.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vcam {
namespace {

constexpr std::uint8_t FILL_PIXEL[4] = {0x00, 0x00, 0x00, 0xFF};  // blue, green, red, alpha

std::uint32_t even_at_least_two(std::uint32_t v) {
  return v < 3 ? 2 : (v & ~std::uint32_t{1});
}

void fill_opaque_black(std::uint8_t* pixels, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) std::memcpy(pixels + i * 4, FILL_PIXEL, 4);
}

// The canvas's byte size, computed in 32 bits as the product sizes are; a canvas whose size does
// not fit is refused rather than wrapped round.
std::size_t canvas_bytes(std::uint32_t width, std::uint32_t height) {
  if (width < 2 || height < 2) throw std::invalid_argument("canvas smaller than 2 x 2");
  if (std::uint64_t{width} * height * 4 > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("canvas larger than 4 GiB");
  }
  return std::size_t{width * height * 4};
}

// A 1920 x 1080 source, the most common, shrinks by exactly two thirds. libyuv's scaler takes that
// through its general bilinear path, whose column filter computes every sample's position and
// weights one by one (about 80 % of the letterboxer's time). At two thirds the positions repeat
// every two samples — 0.25 and 1.75 source pixels on, weights 96:32 and 32:96 out of 128 — so the
// same arithmetic runs sixteen samples at a time here. The rows are blended by libyuv's own row
// function, and the result is libyuv's, byte for byte (the tests compare the two).
bool two_thirds(std::uint32_t source, std::uint32_t scaled) {
  return std::uint64_t{source} * 2 == std::uint64_t{scaled} * 3;
}

// The rounding of libyuv's column filter: (a * (128 - f) + b * f + 64) >> 7.
std::uint8_t blend_columns(std::uint8_t a, std::uint8_t b, int weight_b) {
  return static_cast<std::uint8_t>((a * (128 - weight_b) + b * weight_b + 64) >> 7);
}

__attribute__((target("ssse3"))) void scale_row_two_thirds(const std::uint8_t* src,
                                                           std::uint8_t* dst, int width) {
  const __m128i first = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  const __m128i second = _mm_setr_epi8(4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m128i weights =
      _mm_setr_epi8(96, 32, 32, 96, 96, 32, 32, 96, 96, 32, 32, 96, 96, 32, 32, 96);
  const __m128i half = _mm_set1_epi16(64);
  int x = 0;
  for (; x + 16 <= width; x += 16, src += 24) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8));
    const __m128i lo = _mm_srli_epi16(
        _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(a, first), weights), half), 7);
    const __m128i hi = _mm_srli_epi16(
        _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(b, second), weights), half), 7);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(lo, hi));
  }
  for (; x + 2 <= width; x += 2, src += 3) {
    dst[x] = blend_columns(src[0], src[1], 32);
    dst[x + 1] = blend_columns(src[1], src[2], 96);
  }
}

// Scales a plane by two thirds in both directions as libyuv's bilinear scaler does: output row j
// blends source rows 3k and 3k + 1 at 64/256 (j = 2k) or 3k + 1 and 3k + 2 at 192/256 (j = 2k + 1).
void scale_plane_two_thirds(const std::uint8_t* src, int src_stride, int src_width,
                            std::uint8_t* dst, int dst_stride, int dst_width, int dst_height,
                            std::vector<std::uint8_t>& row) {
  row.resize(static_cast<std::size_t>(src_width));
  auto* blend_rows =
      src_width % 32 == 0 ? libyuv::InterpolateRow_AVX2 : libyuv::InterpolateRow_Any_AVX2;
  for (int j = 0; j < dst_height; ++j) {
    const std::ptrdiff_t top = 3 * (j / 2) + (j % 2);
    blend_rows(row.data(), src + top * src_stride, src_stride, src_width, j % 2 == 0 ? 64 : 192);
    scale_row_two_thirds(row.data(), dst + std::ptrdiff_t{j} * dst_stride, dst_width);
  }
}

}  // namespace

Letterboxer::Letterboxer(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), canvas_(canvas_bytes(width, height)) {
  fill_canvas();
}

Placement Letterboxer::place(std::uint32_t sw, std::uint32_t sh, std::uint32_t ow,
                             std::uint32_t oh) {
  std::uint32_t cw = ow;
  std::uint32_t ch = oh;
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

bool Letterboxer::scale_into(const room::I420Picture& picture, std::uint8_t* out,
                             std::size_t out_stride) {
  const std::uint32_t cw = placement_->width;
  const std::uint32_t ch = placement_->height;
  const std::uint32_t chroma_w = room::I420Picture::chroma_width(cw);
  const std::uint32_t chroma_h = room::I420Picture::chroma_height(ch);
  const std::size_t luma = std::size_t{cw} * ch;
  const std::size_t chroma = std::size_t{chroma_w} * chroma_h;
  scaled_.resize(luma + 2 * chroma);
  std::uint8_t* dy = scaled_.data();
  std::uint8_t* du = dy + luma;
  std::uint8_t* dv = du + chroma;
  const room::PlaneView y = picture.y(), u = picture.u(), v = picture.v();
  // The shortcut stands in for libyuv's path only where libyuv itself would blend rows with AVX2
  // and columns with SSSE3; anywhere else libyuv scales.
  const std::uint32_t source_chroma_w = room::I420Picture::chroma_width(picture.width());
  const std::uint32_t source_chroma_h = room::I420Picture::chroma_height(picture.height());
  if (two_thirds(picture.width(), cw) && two_thirds(picture.height(), ch) &&
      two_thirds(source_chroma_w, chroma_w) && two_thirds(source_chroma_h, chroma_h) &&
      picture.width() < 32768 && libyuv::TestCpuFlag(libyuv::kCpuHasAVX2) != 0 &&
      libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3) != 0) {
    const int sw = static_cast<int>(picture.width());
    const int scw = static_cast<int>(source_chroma_w);
    scale_plane_two_thirds(y.data, y.stride, sw, dy, static_cast<int>(cw), static_cast<int>(cw),
                           static_cast<int>(ch), row_);
    scale_plane_two_thirds(u.data, u.stride, scw, du, static_cast<int>(chroma_w),
                           static_cast<int>(chroma_w), static_cast<int>(chroma_h), row_);
    scale_plane_two_thirds(v.data, v.stride, scw, dv, static_cast<int>(chroma_w),
                           static_cast<int>(chroma_w), static_cast<int>(chroma_h), row_);
  } else if (libyuv::I420Scale(y.data, y.stride, u.data, u.stride, v.data, v.stride,
                               static_cast<int>(picture.width()),
                               static_cast<int>(picture.height()), dy, static_cast<int>(cw), du,
                               static_cast<int>(chroma_w), dv, static_cast<int>(chroma_w),
                               static_cast<int>(cw), static_cast<int>(ch),
                               libyuv::kFilterBox) != 0) {
    return false;
  }
  libyuv::I420ToARGB(dy, static_cast<int>(cw), du, static_cast<int>(chroma_w), dv,
                     static_cast<int>(chroma_w), out, static_cast<int>(out_stride),
                     static_cast<int>(cw), static_cast<int>(ch));
  return true;
}

bool Letterboxer::draw(const room::I420Picture& picture, std::uint8_t* canvas, std::size_t stride) {
  // The content goes straight into its rectangle of the canvas.
  const std::uint32_t sw = picture.width();
  const std::uint32_t sh = picture.height();
  const std::uint32_t cw = placement_->width;
  const std::uint32_t ch = placement_->height;
  std::uint8_t* content =
      canvas + std::size_t{placement_->top} * stride + std::size_t{placement_->left} * 4;
  bool have_content = sw != 0 && sh != 0;
  if (have_content && sw == cw && sh == ch) {
    const room::PlaneView y = picture.y(), u = picture.u(), v = picture.v();
    libyuv::I420ToARGB(y.data, y.stride, u.data, u.stride, v.data, v.stride, content,
                       static_cast<int>(stride), static_cast<int>(cw), static_cast<int>(ch));
  } else if (have_content) {
    have_content = scale_into(picture, content, stride);
  }
  if (!have_content) {
    // An empty picture has nothing to scale: its content area is black.
    for (std::uint32_t r = 0; r < ch; ++r) fill_opaque_black(content + r * stride, cw);
  }
  return have_content;
}

std::span<const std::uint8_t> Letterboxer::fit(room::I420Picture picture) {
  const Placement target = place(picture.width(), picture.height(), width_, height_);
  if (canvas_placement_ != target) {
    fill_canvas();
    canvas_placement_ = target;
  }
  placement_ = target;
  const std::size_t canvas_stride = std::size_t{width_} * 4;
  const std::size_t last_row_end = (std::size_t{target.top} + target.height - 1) * canvas_stride +
                                   (std::size_t{target.left} + target.width) * 4;
  if (last_row_end > canvas_.size()) std::abort();  // placement outside the canvas: a bug
  (void)draw(picture, canvas_.data(), canvas_stride);
  { auto consumed = std::move(picture); }
  return canvas_;
}

void Letterboxer::fit_into(room::I420Picture picture, std::uint8_t* canvas, std::size_t stride) {
  const Placement target = place(picture.width(), picture.height(), width_, height_);
  placement_ = target;
  // Someone else's memory holds anything: the bars are painted every time.
  const std::uint32_t right = target.left + target.width;
  for (std::uint32_t r = 0; r < height_; ++r) {
    std::uint8_t* row = canvas + std::size_t{r} * stride;
    if (r < target.top || r >= target.top + target.height) {
      fill_opaque_black(row, width_);
      continue;
    }
    fill_opaque_black(row, target.left);
    fill_opaque_black(row + std::size_t{right} * 4, width_ - right);
  }
  (void)draw(picture, canvas, stride);
  { auto consumed = std::move(picture); }
}

}  // namespace vcam
