// The microphone's feed ("Vantorel Microphone Feed", Stream/Input/Audio): the desktop app's audio
// for "Vantorel Microphone". Nothing links to it but a writer that names it; what it receives goes
// into the ring the microphone reads, and when the writer goes, so does what it left there. Runs on
// the daemon's loop thread.
#pragma once

#include <pipewire/pipewire.h>

#include "camera/audio_ring.hpp"

namespace camera {

class FeedNode {
 public:
  // Throws std::runtime_error "addStream failed: {error}".
  FeedNode(pw_core* core, AudioRing& ring);
  ~FeedNode();
  FeedNode(const FeedNode&) = delete;
  FeedNode& operator=(const FeedNode&) = delete;

 private:
  static const pw_stream_events EVENTS;
  static void on_state(void* self, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_process(void* self);

  AudioRing& ring_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
};

}  // namespace camera
