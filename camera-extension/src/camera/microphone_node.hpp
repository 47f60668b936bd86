// "Vantorel Microphone" (Audio/Source): an input call apps list beside their real microphones. Each
// graph cycle takes what the feed left in the ring and silence for the rest, so a reader never
// hears stale audio: not even from its own buffers, which outlive a reader (the next reader's first
// buffer may be one the last reader got), so they are silenced whenever a reader starts. The
// session manager schedules it while someone records it. Runs on the daemon's loop thread.
#pragma once

#include <pipewire/pipewire.h>

#include <vector>

#include "camera/audio_ring.hpp"

namespace camera {

class MicrophoneNode {
 public:
  // Throws std::runtime_error "addStream failed: {error}".
  MicrophoneNode(pw_core* core, AudioRing& ring);
  ~MicrophoneNode();
  MicrophoneNode(const MicrophoneNode&) = delete;
  MicrophoneNode& operator=(const MicrophoneNode&) = delete;

 private:
  static const pw_stream_events EVENTS;
  static void on_state(void* self, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_add_buffer(void* self, pw_buffer* buffer);
  static void on_remove_buffer(void* self, pw_buffer* buffer);
  static void on_process(void* self);

  AudioRing& ring_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::vector<pw_buffer*> buffers_;
};

}  // namespace camera
