// What the daemon's nodes say to PipeWire alike: the picture size, the formats they offer and the
// buffers they ask for. Runs on the daemon's loop thread.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>

#include <cstdint>
#include <vantorel/camera_contract.hpp>

namespace camera {

inline constexpr std::uint32_t W = camera_contract::OUTPUT_WIDTH;
inline constexpr std::uint32_t H = camera_contract::OUTPUT_HEIGHT;
inline constexpr std::uint32_t BGRA_STRIDE = W * 4;
inline constexpr std::uint32_t I420_SIZE = W * H * 3 / 2;

// The buffer counts PipeWire may pick from.
struct BufferCount {
  int preferred, least, most;
};

// The camera's picture in `format` at the camera's rate, built in `b`.
const spa_pod* video_format(spa_pod_builder* b, std::uint32_t id, spa_video_format format);

// Asks for `count` buffers of one block of `size` bytes, rows `stride` apart, and a header.
void set_buffer_params(pw_stream* stream, BufferCount count, std::uint32_t size,
                       std::uint32_t stride);

// The raw video format a Format param settles on; 0 for anything else.
std::uint32_t negotiated_format(const spa_pod* param);

// A value in memory another process writes (a buffer's chunk), read exactly once: a plain read may
// be repeated, and the value checked need not be the value used.
template <class T>
T read_once(const T& shared) {
  return __atomic_load_n(&shared, __ATOMIC_RELAXED);
}

// One line on standard error (the daemon's log), at once.
void info(const char* line);

}  // namespace camera
