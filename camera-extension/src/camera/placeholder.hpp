// The picture camera clients see while nothing fresh comes from the desktop app: a dark background,
// an accent ring with a dot above the middle, the camera's name and a hint, drawn once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace camera {

struct Placeholder {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgra;  // rows of width x 4 bytes, top row first, opaque
  std::string title_font;          // the font family the texts were drawn with
};

struct Rgb {
  double r, g, b;
};
// HSB (hue, saturation, brightness in 0..1) to RGB, as the colour definitions are written.
[[nodiscard]] Rgb from_hsb(double hue, double saturation, double brightness);

inline const Rgb BACKGROUND = from_hsb(0.6111111111111112, 0.18, 0.035);
inline const Rgb ACCENT = from_hsb(0.9722222222222222, 0.75, 0.96);

// Throws std::runtime_error when the drawing surface cannot be made.
[[nodiscard]] Placeholder make_placeholder(std::uint32_t width, std::uint32_t height);

}  // namespace camera
