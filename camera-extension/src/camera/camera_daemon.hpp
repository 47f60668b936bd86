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
#include <vector>

#include "camera/placeholder.hpp"

namespace camera {

class CameraDaemon {
 public:
  // Connects to PipeWire and publishes both nodes (output first). Throws std::runtime_error with a
  // message for the user when PipeWire cannot be reached or a node cannot be made.
  CameraDaemon(pw_loop* loop, Placeholder placeholder);
  ~CameraDaemon();
  CameraDaemon(const CameraDaemon&) = delete;
  CameraDaemon& operator=(const CameraDaemon&) = delete;

 private:
  // What PipeWire calls for each stream role; constant for the life of the process.
  static const pw_stream_events SOURCE_EVENTS;
  static const pw_stream_events SINK_EVENTS;

  static void on_output_state(void* self, pw_stream_state old, pw_stream_state state,
                              const char* error);
  static void on_output_param(void* self, uint32_t id, const spa_pod* param);
  static void on_output_process(void* self);
  static void on_input_state(void* self, pw_stream_state old, pw_stream_state state,
                             const char* error);
  static void on_input_param(void* self, uint32_t id, const spa_pod* param);
  static void on_input_process(void* self);
  static void on_tick(void* self, uint64_t expirations);

  void start_source();
  void stop_source();
  void start_sink();
  void stop_sink();

  pw_loop* loop_;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* output_ = nullptr;
  pw_stream* input_ = nullptr;
  spa_hook output_listener_{};
  spa_hook input_listener_{};
  spa_source* timer_ = nullptr;
  bool timer_running_ = false;
  bool sink_running_ = false;

  Placeholder placeholder_;
  std::uint32_t output_format_ = 0;  // SPA video format negotiated on the output
  std::uint64_t sequence_ = 0;
  std::vector<std::uint8_t> latest_;  // newest picture from the input, BGRA, tightly packed
  bool has_latest_ = false;
  std::chrono::system_clock::time_point latest_at_{};
};

}  // namespace camera
