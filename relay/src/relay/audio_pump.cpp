/*
 * Forwards a remote track's audio to the sink as floats, one frame at a time, until the stream
 * ends or the token is cancelled.
 */
#include "relay/audio_pump.hpp"

#include <vantorel/camera_contract.hpp>
#include <vector>

#include "vcam/log/log.hpp"

namespace vcam {

using camera_contract::MICROPHONE_CHANNELS;
using camera_contract::MICROPHONE_RATE;

asio::awaitable<void> pump_audio(std::shared_ptr<room::RemoteAudioTrack> track,
                                 std::shared_ptr<AudioSink> sink, rt::CancelToken cancel) {
  auto log = log::get(log::RELAY);
  auto frames = track->open_stream(MICROPHONE_RATE, MICROPHONE_CHANNELS);
  std::vector<float> samples;
  bool warned = false;
  for (;;) {
    auto frame = co_await frames.next(cancel);
    // Cancellation is checked again after the wait, so a frame that arrives alongside it is not
    // pushed.
    if (!frame || cancel.cancelled()) co_return;
    // Nothing here resamples, so a mismatched frame is skipped.
    if (frame->sample_rate != MICROPHONE_RATE || frame->channels != MICROPHONE_CHANNELS) {
      if (!warned) {
        log->warn("vcam: persona audio arrives as {} Hz x {}, not as asked; dropped",
                  frame->sample_rate, frame->channels);
        warned = true;
      }
      continue;
    }
    samples.resize(frame->samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Maps -32768 to -1.0 and 16384 to 0.5.
      samples[i] = static_cast<float>(frame->samples[i]) / 32768.0f;
    }
    sink->push(samples);
  }
}

}  // namespace vcam
