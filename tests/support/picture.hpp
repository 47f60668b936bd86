// Colours in test pictures: one RGB type, one tolerance check, and the quadrant picture that every
// live test recognises (the persona simulator draws the same four colours).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "support/pattern.hpp"

namespace testpic {

using Rgb = persona::Rgb;

// Whether every channel of `got` is within `tolerance` of `want`.
inline bool near(Rgb got, Rgb want, int tolerance) {
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance;
}

// Top left, top right, bottom left, bottom right.
inline constexpr Rgb QUADRANTS[4] = {persona::TOP_LEFT_RGB, persona::TOP_RIGHT_RGB,
                                     persona::BOTTOM_LEFT_RGB, persona::BOTTOM_RIGHT_RGB};

// The pixel at (x, y) of a BGRA picture `width` pixels wide.
inline Rgb bgra_at(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t x,
                   std::uint32_t y) {
  const auto* p = bgra.data() + (std::size_t{y} * width + x) * 4;
  return {p[2], p[1], p[0]};
}

// A BGRA picture cut into the four quadrant colours.
inline std::vector<std::uint8_t> quadrant_canvas(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgb c = QUADRANTS[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
      auto* p = bgra.data() + (std::size_t{y} * width + x) * 4;
      p[0] = std::uint8_t(c.b), p[1] = std::uint8_t(c.g), p[2] = std::uint8_t(c.r), p[3] = 255;
    }
  }
  return bgra;
}

// Whether `at(x, y)` shows the four quadrant colours at the centres of the quadrants of the
// `width` × `height` picture.
template <class At>
bool shows_quadrants(At at, std::uint32_t width, std::uint32_t height, int tolerance) {
  const std::uint32_t xs[2] = {width / 4, width * 3 / 4}, ys[2] = {height / 4, height * 3 / 4};
  for (int q = 0; q < 4; ++q) {
    if (!near(at(xs[q % 2], ys[q / 2]), QUADRANTS[q], tolerance)) return false;
  }
  return true;
}

}  // namespace testpic
