/*
 * Turns canvases into pushes on one camera writer, whose presence in `writer_` is the whole open
 * or closed state. Only a copied canvas opens a writer; a filled one fails until that has
 * happened. Both kinds of push end in `after`, which decides from the result whether the writer
 * stays. Nothing here locks, so calls must not overlap.
 */
#include "relay/sink/extension_sink.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vantorel/camera_contract.hpp>

#include "vcam/log/log.hpp"

namespace vcam {
namespace {

using camera_contract::CANVAS_STRIDE;
using camera_contract::OUTPUT_HEIGHT;
using camera_contract::OUTPUT_WIDTH;

}  // namespace

ExtensionSink::ExtensionSink(OpenWriter open, std::shared_ptr<const rt::MonotonicClock> clock)
    : open_(std::move(open)), policy_(std::move(clock)) {}

ExtensionSink::~ExtensionSink() {
  idle();
}

Expected<> ExtensionSink::push_bgra(std::span<const std::uint8_t> data, std::size_t stride) {
  // The last row counts with its full stride: at 5120 bytes a row, 720 rows need 3686400 bytes.
  if (stride < CANVAS_STRIDE || data.size() < stride * OUTPUT_HEIGHT) {
    std::fprintf(stderr,
                 "ExtensionSink::push_bgra: precondition failed: stride >= CANVAS_STRIDE && "
                 "data.size() >= stride * OUTPUT_HEIGHT\n");
    std::abort();
  }
  if (!writer_) {
    if (!policy_.may_open()) return fail("camera extension not available yet");
    auto opened = open_(camera_contract::DEVICE_UID, static_cast<std::int32_t>(OUTPUT_WIDTH),
                        static_cast<std::int32_t>(OUTPUT_HEIGHT));
    // The wait counts from the end of the attempt, however long the attempt took.
    policy_.ended();
    if (!opened) {
      if (opened.error() == OpenFailure::NotYet) {
        policy_.forget();  // nothing was tried: the next canvas asks again
        return fail("waiting for PipeWire to describe its graph");
      }
      if (opened.error() == OpenFailure::NoDevice) {
        return fail("Vantorel Camera is not installed or not approved yet");
      }
      return fail("could not open the camera extension (code " +
                  std::to_string(std::to_underlying(opened.error())) + ")");
    }
    writer_ = std::move(*opened);
    log::get(log::SINK_PIPEWIRE)->info("vcam: PipeWire camera extension sink open");
  }
  // The canvas that opened the writer is pushed at once; if the input is not linked yet it comes
  // back as `Dropped`, which counts as success.
  return after(writer_->push(data.data(), stride));
}

Expected<> ExtensionSink::push_filled(FillPicture fill) {
  if (!fills_in_place()) return fail("this sink takes no canvas in place");
  return after(writer_->push_filled(fill));
}

Expected<> ExtensionSink::after(PushResult result) {
  if (result == PushResult::Queued || result == PushResult::Dropped) return {};
  // Only the writer goes here. For `Unlinked` and `Unfilled` the wait still counts from the last
  // open attempt, so a writer that outlived the interval can be replaced at the next copied
  // canvas.
  writer_.reset();
  // A writer that was never linked was a failed open after all; it ended just now.
  if (result == PushResult::NeverLinked) policy_.ended();
  return fail("camera extension rejected frame (code " +
              std::to_string(std::to_underlying(result)) + ")");
}

void ExtensionSink::idle() {
  // The policy keeps its state, so a canvas soon after going idle may still have to wait.
  writer_.reset();
}

}  // namespace vcam
