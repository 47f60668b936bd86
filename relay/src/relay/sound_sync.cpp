/*
 * Runs a measure-and-adjust loop: each pass samples both tracks and the sink's queue, turns them
 * into one signed lag (positive when the sound is late) and feeds that to the controller. The
 * controller and the lag estimate live in the coroutine, so they start afresh with each run.
 */
#include "relay/sound_sync.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "vcam/log/log.hpp"
#include "vcam/runtime/blocking.hpp"

namespace vcam {

using std::chrono::microseconds;

namespace {

// Its own target, so that its line a second can be asked for alone.
constexpr std::string_view SYNC_TARGET = "vcam_core::sync";
constexpr auto STEP = std::chrono::seconds(1);
constexpr auto LOG_EVERY = std::chrono::minutes(1);
// The hold has settled when it is this close to what it follows.
constexpr microseconds SETTLED{2'000};

std::int64_t ms(microseconds value) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(value).count();
}

}  // namespace

asio::awaitable<void> keep_in_step(std::shared_ptr<room::RemoteAudioTrack> audio,
                                   std::shared_ptr<room::RemoteVideoTrack> video,
                                   std::shared_ptr<AudioSink> sink,
                                   std::shared_ptr<PictureHold> hold, rt::CancelToken cancel) {
  auto log = log::get(SYNC_TARGET);
  HoldController controller;
  SoundLag lag;
  // Publishes the controller's starting picture hold before the first wait, with no lag measured
  // yet.
  hold->set(controller.step(true, std::nullopt, microseconds(0)).picture);
  bool settled = false;
  auto last_step = std::chrono::steady_clock::now();
  auto last_log = last_step;
  for (;;) {
    if (!co_await rt::sleep_for(STEP, cancel)) co_return;
    auto sound = co_await audio->delays();
    auto picture = co_await video->delays();
    // Cancellation may have come while the delays were awaited; going on would overwrite the zeros
    // its canceller set.
    if (cancel.cancelled()) co_return;
    std::optional<microseconds> behind;
    if (sound && picture) behind = lag.update(*sound, *picture, sink->queued());
    const auto now = std::chrono::steady_clock::now();
    // Gets the measured time, as awaiting the delays makes a step longer than `STEP`. It also runs
    // without a lag.
    const Holds holds =
        controller.step(true, behind, std::chrono::duration_cast<microseconds>(now - last_step));
    last_step = now;
    hold->set(holds.picture);
    sink->hold(holds.sound);
    if (!behind) continue;
    log->debug("vcam: sync: picture held {} ms, sound held {} ms, sound {} ms after the picture",
               ms(holds.picture), ms(holds.sound), ms(*behind));
    const auto held = holds.picture - holds.sound;
    // Clamped, so a lag beyond the limit still counts as settled once the hold reaches the limit.
    // With a lag of 80 ms, a picture hold of 79 ms and no sound hold, the gap of 1 ms is close.
    const bool close = std::abs((std::clamp(*behind, -microseconds(MAX_PICTURE_HOLD),
                                            microseconds(MAX_PICTURE_HOLD)) -
                                 held)
                                    .count()) <= SETTLED.count();
    if ((close && !settled) || now - last_log >= LOG_EVERY) {
      if (holds.sound > microseconds(0)) {
        log->info("vcam: the sound is held {} ms for the picture, which comes {} ms after it",
                  ms(holds.sound), -ms(*behind));
      } else {
        log->info("vcam: the picture is held {} ms for the sound, which comes {} ms after it",
                  ms(holds.picture), ms(*behind));
      }
      last_log = now;
      // Stays true once set, so later drifts are logged by the minute only.
      settled = settled || close;
    }
  }
}

}  // namespace vcam
