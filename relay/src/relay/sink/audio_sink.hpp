// Where the relay's audio goes: the microphone's feed.
//
// Samples are 32-bit floats in the microphone's format (camera_contract::MICROPHONE_RATE frames a
// second of MICROPHONE_CHANNELS interleaved samples). A sink is safe to call from any thread: a
// pump that is being replaced may still be finishing a push while its successor starts.
#pragma once

#include <chrono>
#include <span>

namespace vcam {

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Hands over the next samples; never waits for the reader. Audio that finds no room is dropped.
  virtual void push(std::span<const float> samples) = 0;
  // No audio will come for a while: the microphone falls silent now, with nothing left over.
  virtual void idle() {}
  // How long what is pushed now waits before a listener gets it: what the sink keeps for the
  // deliveries' jitter and its cycle. 0 when it cannot say.
  [[nodiscard]] virtual std::chrono::microseconds queued() const { return {}; }
  // Keeps the sound `extra` longer than that (for a picture that comes later than its sound), 0 for
  // none; it goes there by silence or by dropping what waits. `queued` does not count it.
  virtual void hold(std::chrono::microseconds /*extra*/) {}
};

// The sink without a microphone: discards everything.
class NullAudioSink final : public AudioSink {
 public:
  void push(std::span<const float>) override {}
};

}  // namespace vcam
