// The camera contract between `vantorel-desktop` (the writer) and the camera daemon
// `io.vantorel.desktop.camera` (the publisher of "Vantorel Camera").
//
// The two programs never link against each other and exchange no messages of their own: pictures
// travel only through the platform's camera layer. Every value both sides must agree on lives here
// and nowhere else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ratio>
#include <string_view>

namespace vantorel::camera {

// Identity. UIDs are upper-case and compared byte for byte (case-sensitive).
inline constexpr std::string_view DEVICE_UID = "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E";
inline constexpr std::string_view OUTPUT_STREAM_ID = "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4F";
inline constexpr std::string_view INPUT_STREAM_ID = "5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA50";
inline constexpr std::string_view OUTPUT_STREAM_NAME = "Vantorel Camera";
inline constexpr std::string_view INPUT_STREAM_NAME = "Vantorel Camera Input";
inline constexpr std::string_view DEVICE_NAME = "Vantorel Camera";
inline constexpr std::string_view DEVICE_MODEL = "Vantorel Camera";
inline constexpr std::string_view MANUFACTURER = "Vantorel";
inline constexpr std::string_view EXTENSION_BUNDLE_ID = "io.vantorel.desktop.camera";

// Four-character codes, as the camera layer spells them.
constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) |
         (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}
inline constexpr std::uint32_t TRANSPORT_TYPE_VIRTUAL = fourcc("virt");  // 0x76697274
inline constexpr std::uint32_t PIXEL_FORMAT_BGRA = fourcc("BGRA");       // 0x42475241

// Picture format: one format on both streams. Bytes per pixel in memory order blue, green, red,
// alpha; alpha is 255 everywhere; top row first.
inline constexpr std::uint32_t OUTPUT_WIDTH = 1280;
inline constexpr std::uint32_t OUTPUT_HEIGHT = 720;
inline constexpr std::uint32_t BYTES_PER_PIXEL = 4;
// Row stride of the desktop side's canvas. A buffer of the camera layer reports its own stride,
// which is never assumed to be this value.
inline constexpr std::size_t CANVAS_STRIDE = std::size_t{OUTPUT_WIDTH} * BYTES_PER_PIXEL;  // 5120
inline constexpr std::size_t CANVAS_BYTES = CANVAS_STRIDE * OUTPUT_HEIGHT;  // 3,686,400

// Timing: one frame every 1/30 s at the camera, declared as both minimum and maximum duration.
using FrameDuration = std::chrono::duration<std::int64_t, std::ratio<1, 30>>;
inline constexpr FrameDuration FRAME_DURATION{1};
inline constexpr std::uint32_t FRAMES_PER_SECOND = 30;
// The daemon sends the newest picture while it is younger than this, else the placeholder.
inline constexpr std::chrono::milliseconds STALE_AFTER{1000};

// Buffer queue of the input stream as the daemon declares it. The writer reads the real capacity
// at every push and never assumes this number.
inline constexpr std::uint32_t INPUT_QUEUE_SIZE = 2;
inline constexpr std::uint32_t INPUT_BUFFERS_REQUIRED_FOR_STARTUP = 1;

}  // namespace vantorel::camera
