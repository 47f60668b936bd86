// "Vantorel Microphone" (Audio/Source): an input call apps list beside their real microphones. It
// delivers silence: whatever a graph cycle asks for, zeros, so a reader never hears stale audio.
// The session manager schedules it while someone records it. Runs on the daemon's loop thread.
#pragma once

#include <pipewire/pipewire.h>

namespace camera {

class MicrophoneNode {
 public:
  // Throws std::runtime_error "addStream failed: {error}".
  explicit MicrophoneNode(pw_core* core);
  ~MicrophoneNode();
  MicrophoneNode(const MicrophoneNode&) = delete;
  MicrophoneNode& operator=(const MicrophoneNode&) = delete;

 private:
  static const pw_stream_events EVENTS;
  static void on_process(void* self);

  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
};

}  // namespace camera
