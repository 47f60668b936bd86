// "Vantorel Microphone" (Audio/Source/Virtual): an input call apps list beside their real
// microphones, with input ports the desktop app's writer links to while it relays. It is one node
// that PipeWire runs itself (its null sink behind the format-converting adapter, as a virtual
// source), so what the writer plays in a graph cycle is what a recorder gets in that same cycle,
// and a recorder with no writer linked hears silence. The daemon records nothing: no stream of its
// own shows as a program using a microphone. The node belongs to the daemon's connection and goes
// with it. Runs on the daemon's loop thread.
#pragma once

#include <pipewire/pipewire.h>

namespace camera {

class MicrophoneNode {
 public:
  // Asks PipeWire for the node. Throws std::runtime_error "addStream failed: {error}" when the
  // request cannot be sent; a refusal that comes later is logged.
  explicit MicrophoneNode(pw_core* core);
  ~MicrophoneNode();
  MicrophoneNode(const MicrophoneNode&) = delete;
  MicrophoneNode& operator=(const MicrophoneNode&) = delete;

 private:
  static const pw_proxy_events EVENTS;
  static void on_error(void* self, int seq, int res, const char* message);

  pw_proxy* proxy_ = nullptr;
  spa_hook listener_{};
};

}  // namespace camera
