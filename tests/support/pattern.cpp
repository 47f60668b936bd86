/*
 * Paints a test picture into planar 4:2:0 buffers, reads the time stamped in it back from a BGRA
 * canvas, and makes the matching sound. draw fills rectangles and writes numbers as rows of white
 * and black blocks; read_stamp samples the centres of the top row to rebuild the number. Both
 * sides must agree on the bit order and the strip's height. The functions keep no state, so
 * picture and sound follow solely from their arguments.
 */
#include "support/pattern.hpp"

#include <chrono>
#include <cmath>
#include <numbers>

namespace persona {
namespace {

constexpr Yuv WHITE{235, 128, 128};
constexpr Yuv BLACK{16, 128, 128};

// The rectangle excludes x1 and y1, which are clamped to the picture. Chroma bounds round
// outwards, so an odd last column still gets its colour: width 5 has 3 chroma columns.
void fill(Picture& p, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
          Yuv c) {
  x1 = std::min(x1, p.width);
  y1 = std::min(y1, p.height);
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) p.y[std::size_t{y} * p.width + x] = c.y;
  }
  const std::uint32_t cw = (p.width + 1) / 2;
  for (std::uint32_t y = y0 / 2; y < (y1 + 1) / 2; ++y) {
    for (std::uint32_t x = x0 / 2; x < (x1 + 1) / 2; ++x) {
      p.u[std::size_t{y} * cw + x] = c.u;
      p.v[std::size_t{y} * cw + x] = c.v;
    }
  }
}

// Bits as blocks across a strip of `rows` starting at `top`, most significant first.
void draw_bits(Picture& p, std::uint32_t value, int bits, std::uint32_t top, std::uint32_t rows) {
  for (int i = 0; i < bits; ++i) {
    // Even edges keep neighbouring blocks from sharing a chroma sample.
    const std::uint32_t x0 = (p.width * i / bits) & ~1u;
    const std::uint32_t x1 = (p.width * (i + 1) / bits) & ~1u;
    fill(p, x0, top, x1, top + rows, (value >> (bits - 1 - i)) & 1 ? WHITE : BLACK);
  }
}

}  // namespace

void draw(Picture& p, std::uint32_t w, std::uint32_t h, std::uint32_t frame, std::uint32_t stamp) {
  p.width = w;
  p.height = h;
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  p.y.resize(std::size_t{w} * h);
  p.u.resize(std::size_t{cw} * ch);
  p.v.resize(p.u.size());
  const std::uint32_t mx = (w / 2) & ~1u, my = (h / 2) & ~1u;
  // The quadrants cover the whole picture, so a reused one keeps nothing old; strips and square
  // must come after them.
  fill(p, 0, 0, mx, my, TOP_LEFT);
  fill(p, mx, 0, w, my, TOP_RIGHT);
  fill(p, 0, my, mx, h, BOTTOM_LEFT);
  fill(p, mx, my, w, h, BOTTOM_RIGHT);
  const std::uint32_t strip = (h / 16) & ~1u;
  draw_bits(p, stamp, STAMP_BITS, 0, strip);
  draw_bits(p, frame & 0xFFFF, 16, h - strip, strip);
  const std::uint32_t side = (h / 8) & ~1u;
  // The guard avoids a zero or wrapped modulus when the square is as wide as the picture. At 1280
  // x 720 the range is 1190, so frame 149 gives 1192 % 1190 = 2.
  const std::uint32_t x = ((frame * 8) % (w > side ? w - side : 1)) & ~1u;
  fill(p, x, my - side / 2, x + side, my + side / 2, WHITE);
}

Rgb sample(std::span<const std::uint8_t> canvas, std::uint32_t canvas_width, Content c, double fx,
           double fy) {
  const auto x = c.left + static_cast<std::uint32_t>(fx * c.width);
  const auto y = c.top + static_cast<std::uint32_t>(fy * c.height);
  const auto* px = canvas.data() + (std::size_t{y} * canvas_width + x) * 4;
  return {px[2], px[1], px[0]};
}

std::uint32_t read_stamp(std::span<const std::uint8_t> canvas, std::uint32_t canvas_width,
                         Content c) {
  std::uint32_t value = 0;
  for (int i = 0; i < STAMP_BITS; ++i) {
    // Half a block in, and 1/32 down, is the middle of a strip 1/16 high, farthest from edges
    // blurred by scaling.
    auto rgb = sample(canvas, canvas_width, c, (i + 0.5) / STAMP_BITS, 1.0 / 32);
    value = (value << 1) | ((rgb.r + rgb.g + rgb.b) / 3 > 128 ? 1u : 0u);
  }
  return value;
}

std::uint32_t now_stamp_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The cast keeps the low 32 bits, which wrap about every 49.7 days; unsigned subtraction of two
  // stamps survives one wrap.
  return static_cast<std::uint32_t>(ms.count());
}

void tone(std::span<std::int16_t> out, std::int64_t start_us) {
  constexpr double AMPLITUDE = 8192;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::int64_t at_us = start_us + static_cast<std::int64_t>(i) * 1'000'000 / TONE_RATE;
    // Negative before the gap begins. In second 3 the phase is 39 ms, so silence runs from 39,000
    // up to 139,000 µs.
    const std::int64_t into = at_us % 1'000'000 - gap_phase_us(at_us / 1'000'000);
    if (into >= 0 && into < TONE_GAP_US) {
      out[i] = 0;
      continue;
    }
    // The phase follows the clock, so that consecutive calls join without a step.
    const double seconds = static_cast<double>(at_us % 1'000'000) / 1e6;
    // Restarting the angle each second is seamless because TONE_HZ is a whole number of cycles.
    out[i] = static_cast<std::int16_t>(
        std::lround(AMPLITUDE * std::sin(2 * std::numbers::pi * TONE_HZ * seconds)));
  }
}

std::int64_t now_unix_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace persona
