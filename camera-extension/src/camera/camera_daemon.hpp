// The camera daemon's PipeWire side: the output node camera clients read ("Vantorel Camera",
// Video/Source, role Camera) and the input node the desktop app writes ("Vantorel Camera Input",
// Video/Sink).
//
// Everything runs on the PipeWire main loop's thread, the daemon's one serial executor. The output
// stream is its own driver: a timer triggers a graph cycle 30 times a second while at least one
// consumer is linked (the stream is streaming) and stops when the last one leaves; a new picture
// from the input moves the next cycle forward (TickSchedule). The input holds back the buffer with
// the newest picture in the buffer kept for it (or, with no buffer beyond the queue, copies it) and
// the wall-clock time it arrived, and hands every other buffer back at once, so a writer is never
// held up. Each tick sends the newest picture if it is younger than 1.0 s, else the placeholder; a
// buffer that already holds what the tick would write is not written again.
#pragma once

#include <pipewire/pipewire.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "camera/placeholder.hpp"
#include "camera/tick_schedule.hpp"

namespace camera {

// What the two streams share: the newest picture from the input, when it came, and the placeholder.
struct Pictures {
  Placeholder placeholder;
  // The newest whole picture (BGRA rows of `latest_stride` bytes) or null; the input's memory,
  // valid until the input replaces or forgets it.
  const std::uint8_t* latest = nullptr;
  std::uint32_t latest_stride = 0;
  std::uint64_t latest_id = 0;  // a new value for every new picture, never NOTHING or PLACEHOLDER
  std::chrono::system_clock::time_point latest_at{};

  static constexpr std::uint64_t NOTHING = 0;
  static constexpr std::uint64_t PLACEHOLDER = 1;
};

// The output node camera clients read. Its own driver: ticks trigger a graph cycle while a consumer
// is linked; each cycle writes the newest picture while it is fresh, else the placeholder, in the
// negotiated format, unless the buffer already holds it.
class SourceStream {
 public:
  // Throws std::runtime_error "addStream failed: {error}".
  SourceStream(pw_core* core, pw_loop* loop, const Pictures& pictures);
  ~SourceStream();
  SourceStream(const SourceStream&) = delete;
  SourceStream& operator=(const SourceStream&) = delete;

  // The input has a new picture: send it now, or as soon as the schedule allows.
  void picture_arrived();

 private:
  // An output buffer and what it holds (Pictures::NOTHING, PLACEHOLDER or a picture's id).
  struct Slot {
    pw_buffer* buffer;
    std::uint64_t holds;
  };

  static const pw_stream_events EVENTS;
  static void on_state(void* self, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_param(void* self, uint32_t id, const spa_pod* param);
  static void on_add_buffer(void* self, pw_buffer* buffer);
  static void on_remove_buffer(void* self, pw_buffer* buffer);
  static void on_process(void* self);
  static void on_tick(void* self, uint64_t expirations);
  void start();
  void stop();
  void tick();
  void arm_timer();
  // Writes `picture` (BGRA rows of `stride` bytes) into `out` in the negotiated format; false when
  // the buffer is too small.
  bool write(const std::uint8_t* picture, std::uint32_t stride, bool placeholder, spa_data& out);

  pw_loop* loop_;
  const Pictures& pictures_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  spa_source* timer_ = nullptr;
  bool timer_running_ = false;
  TickSchedule schedule_;
  std::uint32_t format_ = 0;  // SPA video format negotiated with the clients
  std::uint64_t sequence_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> placeholder_i420_;  // converted at the first I420 tick
};

// The input node the desktop app writes. Holds back the buffer with the newest whole picture in the
// buffer beyond the writer's queue (a writer that shares no more than the queue gets every buffer
// back and the input keeps a copy) and hands every other buffer back at once; when the writer goes,
// the picture goes too.
class SinkStream {
 public:
  // Throws std::runtime_error "addStream failed: {error}".
  SinkStream(pw_core* core, Pictures& pictures, SourceStream& source);
  ~SinkStream();
  SinkStream(const SinkStream&) = delete;
  SinkStream& operator=(const SinkStream&) = delete;

 private:
  static const pw_stream_events EVENTS;
  static void on_state(void* self, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_param(void* self, uint32_t id, const spa_pod* param);
  static void on_add_buffer(void* self, pw_buffer* buffer);
  static void on_remove_buffer(void* self, pw_buffer* buffer);
  static void on_process(void* self);
  void forget_picture();

  Pictures& pictures_;
  SourceStream& source_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  int buffers_ = 0;            // how many buffers the writer shares with us
  pw_buffer* held_ = nullptr;  // the buffer with the newest picture, held back from the writer
  std::vector<std::uint8_t> copy_;
  std::uint64_t next_id_ = Pictures::PLACEHOLDER + 1;
};

// The device: the connection to PipeWire and its two streams, output first.
class CameraDaemon {
 public:
  // Connects to PipeWire and publishes both nodes (output first). Throws std::runtime_error with
  // "addDevice failed: {error}" when PipeWire cannot be reached, "addStream failed: {error}" when a
  // node cannot be made. When the connection is lost later (PipeWire restarted), the daemon
  // connects again, every RECONNECT_EVERY until it succeeds, and publishes both nodes afresh.
  CameraDaemon(pw_loop* loop, Placeholder placeholder);
  ~CameraDaemon();
  CameraDaemon(const CameraDaemon&) = delete;
  CameraDaemon& operator=(const CameraDaemon&) = delete;

  static constexpr std::chrono::milliseconds RECONNECT_EVERY{500};

 private:
  void connect();     // the core and both streams; throws as the constructor says
  void disconnect();  // the streams and the core, and the picture from the old input
  void release();
  void reconnect_in(std::chrono::milliseconds delay);
  static void on_core_error(void* self, uint32_t id, int seq, int res, const char* message);
  static void on_reconnect(void* self, uint64_t expirations);

  pw_loop* loop_;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook core_listener_{};
  spa_source* reconnect_ = nullptr;
  Pictures pictures_;
  std::unique_ptr<SourceStream> source_;
  std::unique_ptr<SinkStream> sink_;
};

}  // namespace camera
