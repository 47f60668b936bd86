// The simulator's picture and tone for publishers that are not ours (the LiveKit SDKs' test
// peers), as C functions to load: they draw exactly what the simulator draws, so that the same
// clients measure them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "support/pattern.hpp"

extern "C" {

// An I420 picture into `out` (tightly packed planes: Y, then U, then V), of
// `persona_i420_bytes(width, height)` bytes.
std::size_t persona_i420_bytes(std::uint32_t width, std::uint32_t height) {
  const std::size_t chroma = std::size_t{(width + 1) / 2} * ((height + 1) / 2);
  return std::size_t{width} * height + 2 * chroma;
}

void persona_draw_i420(std::uint8_t* out, std::uint32_t width, std::uint32_t height,
                       std::uint32_t frame, std::uint32_t stamp_ms) {
  persona::Picture picture;
  persona::draw(picture, width, height, frame, stamp_ms);
  std::memcpy(out, picture.y.data(), picture.y.size());
  std::memcpy(out + picture.y.size(), picture.u.data(), picture.u.size());
  std::memcpy(out + picture.y.size() + picture.u.size(), picture.v.data(), picture.v.size());
}

// `count` samples of the tone (48 kHz mono), the first at the Unix time `start_us`.
void persona_tone(std::int16_t* out, std::size_t count, std::int64_t start_us) {
  persona::tone(std::span<std::int16_t>(out, count), start_us);
}

std::uint32_t persona_now_stamp_ms() {
  return persona::now_stamp_ms();
}

std::int64_t persona_now_unix_us() {
  return persona::now_unix_us();
}
}
