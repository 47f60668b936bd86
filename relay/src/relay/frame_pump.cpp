#include "relay/frame_pump.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vantorel/camera_contract.hpp>

#include "relay/letterboxer.hpp"
#include "vcam/log/log.hpp"
#include "vcam/runtime/blocking.hpp"

namespace vcam {

using camera_contract::CANVAS_STRIDE;
using camera_contract::OUTPUT_HEIGHT;
using camera_contract::OUTPUT_WIDTH;

asio::awaitable<void> pump_frames(std::shared_ptr<room::RemoteVideoTrack> track,
                                  std::shared_ptr<SinkSlot> sink,
                                  std::shared_ptr<StatusPublisher> status,
                                  std::shared_ptr<const rt::MonotonicClock> clock,
                                  rt::CancelToken cancel, std::shared_ptr<const PictureHold> hold) {
  auto log = log::get(log::RELAY);
  auto frames = track->open_stream();
  Letterboxer letterboxer(OUTPUT_WIDTH, OUTPUT_HEIGHT);
  std::pair<std::uint32_t, std::uint32_t> last_size{0, 0};
  auto last_size_report = clock->now();
  std::optional<std::string> last_error;
  auto last_accept = clock->now() - MIN_FRAME_INTERVAL;

  for (;;) {
    auto frame = co_await frames.next(cancel);
    if (!frame || cancel.cancelled()) co_return;

    auto now = clock->now();
    if (now - last_accept < MIN_FRAME_INTERVAL) continue;
    last_accept = now;

    if (hold) {
      const auto held = std::chrono::steady_clock::now() - frame->received_at();
      const auto wanted =
          std::min<std::chrono::steady_clock::duration>(hold->get(), MAX_PICTURE_HOLD);
      if (wanted > held) {
        // A stop during the hold ends it at once.
        auto waited = rt::sleep_for(wanted - held, cancel);
        if (!co_await std::move(waited)) co_return;
      }
    }

    auto picture = std::move(*frame).to_i420();
    frame.reset();
    std::pair size{picture.width(), picture.height()};
    // The first size at once; a change once SIZE_REPORT_INTERVAL has passed since the last report,
    // or at the first picture after that (a size that changed back meanwhile is no change).
    if (size != last_size && (last_size == std::pair<std::uint32_t, std::uint32_t>{0, 0} ||
                              now - last_size_report >= SIZE_REPORT_INTERVAL)) {
      // Whoever cancels this pump publishes after cancelling; checked under the publisher's lock,
      // a cancelled pump never lands a `streaming` after that.
      if (!status->publish_if([&] { return !cancel.cancelled(); },
                              VcamStatus::streaming(size.first, size.second))) {
        co_return;
      }
      last_size = size;
      last_size_report = now;
      log->info("vcam: persona video {}x{}", size.first, size.second);
    }

    // Into the camera's own buffer where the sink offers one (no copy of the canvas), else into
    // the letterboxer's canvas, which the sink copies.
    auto pushed = sink->with([&](FrameSink& s) -> std::optional<Expected<>> {
      if (cancel.cancelled()) return std::nullopt;
      if (s.fills_in_place()) {
        auto fill = [&](std::uint8_t* dst, std::size_t stride) {
          letterboxer.fit_into(std::move(picture), dst, stride);
        };
        return s.push_filled(fill);
      }
      return s.push_bgra(letterboxer.fit(std::move(picture)), CANVAS_STRIDE);
    });
    if (!pushed || !*pushed) continue;  // poisoned sink or cancelled pump: dropped silently

    const Expected<>& result = **pushed;
    if (!result) {
      if (last_error != result.error().message) {
        log->warn("vcam: camera output failing: {}", result.error().message);
        last_error = result.error().message;
      }
    } else if (last_error) {
      log->info("vcam: camera output recovered");
      last_error.reset();
    }
  }
}

}  // namespace vcam
