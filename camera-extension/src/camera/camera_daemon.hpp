// The camera daemon's PipeWire side: the output node camera clients read ("Vantorel Camera",
// Video/Source, role Camera) and the input node the desktop app writes ("Vantorel Camera Input",
// Video/Sink).
//
// Everything runs on the PipeWire main loop's thread, the daemon's one serial executor. The output
// stream is its own driver: a 1/30 s timer triggers a graph cycle while at least one consumer is
// linked (the stream is streaming) and stops when the last one leaves. The input keeps only a copy
// of the newest picture and the wall-clock time it arrived, and hands every buffer back at once, so
// a writer is never held up. Each tick sends the newest picture if it is younger than 1.0 s, else
// the placeholder.
#pragma once

#include <pipewire/pipewire.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "camera/placeholder.hpp"

namespace camera {

// What the two streams share: the newest picture from the input, when it came, and the placeholder.
struct Pictures {
  Placeholder placeholder;
  std::vector<std::uint8_t> latest;  // BGRA, tightly packed
  bool has_latest = false;
  std::chrono::system_clock::time_point latest_at{};
};

// The output node camera clients read. Its own driver: a 1/30 s timer triggers a graph cycle while
// a consumer is linked; each cycle writes the newest picture while it is fresh, else the
// placeholder, in the negotiated format.
class SourceStream {
 public:
  // Throws std::runtime_error "addStream failed: {error}".
  SourceStream(pw_core* core, pw_loop* loop, const Pictures& pictures);
  ~SourceStream();
  SourceStream(const SourceStream&) = delete;
  SourceStream& operator=(const SourceStream&) = delete;

 private:
  static const pw_stream_events EVENTS;
  static void on_state(void* self, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_param(void* self, uint32_t id, const spa_pod* param);
  static void on_process(void* self);
  static void on_tick(void* self, uint64_t expirations);
  void start();
  void stop();

  pw_loop* loop_;
  const Pictures& pictures_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  spa_source* timer_ = nullptr;
  bool timer_running_ = false;
  std::uint32_t format_ = 0;  // SPA video format negotiated with the clients
  std::uint64_t sequence_ = 0;
};

// The input node the desktop app writes. Keeps a copy of the newest whole picture and hands every
// buffer back at once; when the writer goes, the picture goes too.
class SinkStream {
 public:
  // Throws std::runtime_error "addStream failed: {error}".
  SinkStream(pw_core* core, Pictures& pictures);
  ~SinkStream();
  SinkStream(const SinkStream&) = delete;
  SinkStream& operator=(const SinkStream&) = delete;

 private:
  static const pw_stream_events EVENTS;
  static void on_state(void* self, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_param(void* self, uint32_t id, const spa_pod* param);
  static void on_process(void* self);

  Pictures& pictures_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
};

// The device: the connection to PipeWire and its two streams, output first.
class CameraDaemon {
 public:
  // Connects to PipeWire and publishes both nodes (output first). Throws std::runtime_error with
  // "addDevice failed: {error}" when PipeWire cannot be reached, "addStream failed: {error}" when a
  // node cannot be made.
  CameraDaemon(pw_loop* loop, Placeholder placeholder);
  ~CameraDaemon();
  CameraDaemon(const CameraDaemon&) = delete;
  CameraDaemon& operator=(const CameraDaemon&) = delete;

 private:
  void release();

  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  Pictures pictures_;
  std::unique_ptr<SourceStream> source_;
  std::unique_ptr<SinkStream> sink_;
};

}  // namespace camera
