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
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>

#include "vantorel/user_dirs.hpp"

namespace camera_contract {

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

// The PipeWire side. The daemon publishes two nodes by these names; both carry the device UID,
// their stream identifier and their direction ("output" for camera clients, "input" for the writer)
// as node properties, which is how the writer finds the device's input.
inline constexpr char OUTPUT_NODE_NAME[] = "vantorel-camera";
inline constexpr char INPUT_NODE_NAME[] = "vantorel-camera-input";
inline constexpr char PROP_DEVICE_UID[] = "vantorel.device.uid";
inline constexpr char PROP_STREAM_ID[] = "vantorel.stream.id";
inline constexpr char PROP_STREAM_DIRECTION[] = "vantorel.stream.direction";
inline constexpr char DIRECTION_OUTPUT[] = "output";
inline constexpr char DIRECTION_INPUT[] = "input";

// One daemon per user: it holds a lock on this file in the user's private runtime folder
// (user_dirs.hpp). The lock is a record lock of the process (fcntl F_SETLK, the whole file), so the
// kernel names its holder to anyone who asks (F_OFD_GETLK); the daemon also takes a flock on it and
// writes its process id into it, as daemons of earlier builds did and as their apps look for. Its
// output goes to the log file beside it. Both are opened only as regular files of the user
// (user_dirs::open_own_file). Nothing when the user has no private folder.
inline std::optional<std::filesystem::path> daemon_lock_path() {
  auto dir = user_dirs::runtime_dir();
  if (!dir) return std::nullopt;
  return *dir / (std::string(EXTENSION_BUNDLE_ID) + ".lock");
}
inline std::optional<std::filesystem::path> daemon_log_path() {
  auto dir = user_dirs::runtime_dir();
  if (!dir) return std::nullopt;
  return *dir / (std::string(EXTENSION_BUNDLE_ID) + ".log");
}

// Picture format: one format on both streams, BGRA (SPA_VIDEO_FORMAT_BGRA on PipeWire). Bytes per
// pixel in memory order blue, green, red, alpha; alpha is 255 everywhere; top row first.
inline constexpr std::uint32_t OUTPUT_WIDTH = 1280;
inline constexpr std::uint32_t OUTPUT_HEIGHT = 720;
inline constexpr std::uint32_t BYTES_PER_PIXEL = 4;
// Row stride of the desktop side's canvas. A buffer of the camera layer reports its own stride,
// which is never assumed to be this value.
inline constexpr std::size_t CANVAS_STRIDE = std::size_t{OUTPUT_WIDTH} * BYTES_PER_PIXEL;  // 5120
inline constexpr std::size_t CANVAS_BYTES = CANVAS_STRIDE * OUTPUT_HEIGHT;  // 3,686,400

// Timing: one frame every 1/30 s at the camera: the daemon's clock period, and the frame rate both
// nodes and the writer declare (its inverse).
using FrameDuration = std::chrono::duration<std::int64_t, std::ratio<1, 30>>;
inline constexpr FrameDuration FRAME_DURATION{1};
inline constexpr std::uint32_t FRAMES_PER_SECOND = static_cast<std::uint32_t>(
    FrameDuration::period::den / (FrameDuration::period::num * FRAME_DURATION.count()));
static_assert(FRAMES_PER_SECOND == 30);
// The daemon sends the newest picture while it is younger than this, else the placeholder.
inline constexpr std::chrono::milliseconds STALE_AFTER{1000};

// Buffer queue of the input: the daemon's input node and the writer both offer exactly
// INPUT_BUFFERS buffers (at least the start-up count), so PipeWire negotiates them between them:
// the queue's INPUT_QUEUE_SIZE, one more in which the daemon keeps the picture it shows (a consumer
// keeps the newest picture without taking a place in the queue), and one on its way back: a buffer
// the daemon gives back reaches the writer only in the graph's next cycle, which the writer's next
// picture starts. With one less, every other picture of a writer at 30 a second found no free
// buffer. The writer never assumes a free buffer: no free one means the frame is dropped.
inline constexpr std::uint32_t INPUT_QUEUE_SIZE = 2;
inline constexpr std::uint32_t INPUT_BUFFERS = INPUT_QUEUE_SIZE + 2;
inline constexpr std::uint32_t INPUT_BUFFERS_REQUIRED_FOR_STARTUP = 1;

// "Vantorel Microphone": the daemon also publishes an audio source that call apps list as an input,
// a virtual source (MICROPHONE_MEDIA_CLASS): one node with output ports for recorders and input
// ports for the desktop app's writer, which links to them itself while it relays. It is silent
// while no writer is linked. Samples are 32-bit floats (SPA_AUDIO_FORMAT_F32), MICROPHONE_CHANNELS
// of them a frame, MICROPHONE_RATE frames a second; the node and the writer ask the graph for
// MICROPHONE_QUANTUM frames a cycle (10 ms). Its session priority is as low as the camera's, below
// any real microphone's, so the session manager prefers those. The writer's queue keeps at most
// MICROPHONE_BUFFER_FRAMES (100 ms); a writer that gets further ahead loses its oldest audio.
inline constexpr std::string_view MICROPHONE_NAME = "Vantorel Microphone";
inline constexpr char MICROPHONE_NODE_NAME[] = "vantorel-microphone";
inline constexpr char MICROPHONE_MEDIA_CLASS[] = "Audio/Source/Virtual";
inline constexpr std::uint32_t MICROPHONE_RATE = 48000;
inline constexpr std::uint32_t MICROPHONE_CHANNELS = 1;
inline constexpr std::uint32_t MICROPHONE_QUANTUM = 480;
inline constexpr char SESSION_PRIORITY[] = "100";
inline constexpr std::uint32_t MICROPHONE_BUFFER_FRAMES = MICROPHONE_RATE / 10;
// The writer's node, a playback stream of the desktop app's (what a mixer lists as its stream).
inline constexpr char MICROPHONE_WRITER_NODE_NAME[] = "vantorel-desktop-microphone-writer";

}  // namespace camera_contract
