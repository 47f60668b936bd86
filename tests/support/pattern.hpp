// The persona simulator's picture: four coloured quadrants, a white square moving across the
// middle, the frame counter in binary along the bottom and the capture time (milliseconds, low 32
// bits of the Unix time) in binary along the top. Recognisable after scaling and compression, and
// readable back from a letterboxed canvas, which is how tests and benchmarks measure delay.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace persona {

struct Yuv {
  std::uint8_t y, u, v;
};
struct Rgb {
  int r, g, b;
};

// BT.601 limited range, so the relay's conversion gives back these colours.
inline constexpr Yuv TOP_LEFT{81, 90, 240};       // red
inline constexpr Yuv TOP_RIGHT{145, 54, 34};      // green
inline constexpr Yuv BOTTOM_LEFT{41, 240, 110};   // blue
inline constexpr Yuv BOTTOM_RIGHT{210, 16, 146};  // yellow
inline constexpr Rgb TOP_LEFT_RGB{255, 0, 0};
inline constexpr Rgb TOP_RIGHT_RGB{0, 255, 0};
inline constexpr Rgb BOTTOM_LEFT_RGB{0, 0, 255};
inline constexpr Rgb BOTTOM_RIGHT_RGB{255, 255, 0};

inline constexpr int STAMP_BITS = 32;

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> y, u, v;  // tightly packed planes
};

void draw(Picture& picture, std::uint32_t width, std::uint32_t height, std::uint32_t frame,
          std::uint32_t stamp_ms);

// Where the content sits on a canvas of `canvas_width` pixels per row (BGRA).
struct Content {
  std::uint32_t left, top, width, height;
};

// The colour at a fraction of the content (0..1 in each direction).
[[nodiscard]] Rgb sample(std::span<const std::uint8_t> canvas, std::uint32_t canvas_width,
                         Content content, double fx, double fy);

// The capture time read back from the top strip.
[[nodiscard]] std::uint32_t read_stamp(std::span<const std::uint8_t> canvas,
                                       std::uint32_t canvas_width, Content content);

[[nodiscard]] std::uint32_t now_stamp_ms();

// The persona's sound: a sine of TONE_HZ at a quarter of full scale, 48 kHz mono, that falls
// silent for TONE_GAP once every second of the Unix time, `gap_phase_us(second)` into it. The
// picture carries its capture time, the sound marks the seconds, so a client of both can tell how
// far apart they arrive. The phase moves by 13 ms a second through 0-39 ms, so that over a run the
// gaps begin at every place of the sender's 20 ms audio packets, not always at one.
inline constexpr double TONE_HZ = 1000;
inline constexpr std::int64_t TONE_GAP_US = 100'000;
inline constexpr std::uint32_t TONE_RATE = 48000;

[[nodiscard]] constexpr std::int64_t gap_phase_us(std::int64_t second) {
  return second * 13 % 40 * 1000;
}

// Fills `out` with the tone from the Unix time `start_us` on (its first sample's time).
void tone(std::span<std::int16_t> out, std::int64_t start_us);

[[nodiscard]] std::int64_t now_unix_us();

}  // namespace persona
