#include "relay/sink/microphone_sink.hpp"

#include "vcam/log/log.hpp"

namespace vcam {

void MicrophoneSink::push(std::span<const float> samples) {
  const std::lock_guard lock(mutex_);
  if (writer_) {
    if (auto why = writer_->broken()) {
      // As a rejected picture closes the camera's writer: these samples go with it, and the next
      // push opens again once the last attempt is an interval old.
      log::get(log::SINK_PIPEWIRE)->info("vcam: microphone writer lost: {}", *why);
      writer_.reset();
      return;
    }
  }
  if (!writer_) {
    if (!policy_.may_open()) return;
    auto opened = open_();
    policy_.ended();
    if (!opened) {
      if (policy_.failed(opened.error())) {
        log::get(log::SINK_PIPEWIRE)->warn("vcam: microphone: {}", opened.error());
      }
      return;
    }
    writer_ = std::move(*opened);
    log::get(log::SINK_PIPEWIRE)->info("vcam: microphone writer open");
    policy_.opened();
    writer_->hold(hold_);
  }
  writer_->push(samples);
}

void MicrophoneSink::idle() {
  const std::lock_guard lock(mutex_);
  writer_.reset();
  policy_.forget();
  hold_ = {};
}

void MicrophoneSink::hold(std::chrono::microseconds extra) {
  const std::lock_guard lock(mutex_);
  hold_ = extra;
  if (writer_) writer_->hold(extra);
}

std::chrono::microseconds MicrophoneSink::queued() const {
  const std::lock_guard lock(mutex_);
  return writer_ ? writer_->queued() : std::chrono::microseconds{};
}

}  // namespace vcam
