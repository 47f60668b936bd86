// The microphone's sink: hands the relay's sound to a writer of the microphone's feed, opening one
// on demand and closing it when the relay goes idle. The platform provides the way to open a
// writer (on Linux a PipeWire stream, platform_sink.hpp); the sink decides when, by the policy the
// camera's sink follows (OpenPolicy): at the first push, then at most once per interval while none
// is open; a writer whose connection broke is closed at its next push; one log line per cause.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "relay/sink/audio_sink.hpp"
#include "relay/sink/open_policy.hpp"
#include "vcam/runtime/clock.hpp"

namespace vcam {

// An open writer of the microphone's feed. Destroying it takes its stream, and any link, away.
class MicrophoneWriter {
 public:
  virtual ~MicrophoneWriter() = default;
  // Hands samples to the next cycles; never waits. One pushing thread at a time.
  virtual void push(std::span<const float> samples) = 0;
  // Why the writer can write no more (its connection broke, or it failed); nothing while it can.
  [[nodiscard]] virtual std::optional<std::string> broken() = 0;
  // What a sample pushed now waits for before a listener gets it.
  [[nodiscard]] virtual std::chrono::microseconds queued() const = 0;
  // Keeps the sound this much longer, from the next cycle on.
  virtual void hold(std::chrono::microseconds extra) = 0;
};

// A new writer, or why none could be made.
using OpenedMicrophoneWriter = std::expected<std::unique_ptr<MicrophoneWriter>, std::string>;
using OpenMicrophoneWriter = std::function<OpenedMicrophoneWriter()>;

class MicrophoneSink final : public AudioSink {
 public:
  MicrophoneSink(OpenMicrophoneWriter open, std::shared_ptr<const rt::MonotonicClock> clock)
      : open_(std::move(open)), policy_(std::move(clock)) {}

  void push(std::span<const float> samples) override;
  void idle() override;
  void hold(std::chrono::microseconds extra) override;
  [[nodiscard]] std::chrono::microseconds queued() const override;

 private:
  OpenMicrophoneWriter open_;
  mutable std::mutex mutex_;
  std::unique_ptr<MicrophoneWriter> writer_;
  OpenPolicy policy_;
  std::chrono::microseconds hold_{0};
};

}  // namespace vcam
