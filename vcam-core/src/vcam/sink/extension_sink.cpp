/*
 * Passes each pushed canvas to the extension client, keeping at most one handle open between
 * pushes. A push without a handle first tries to open one, then sends its frame in the same call.
 * Push, idle and the destructor share that handle, and null means closed, so it is cleared right
 * after each close.
 */
#include "vcam/sink/extension_sink.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vantorel/camera_contract.hpp>

#include "vcam/log/log.hpp"
#include "vcam/sink/pipewire/vtvc.h"

namespace vcam {
namespace {

using camera_contract::CANVAS_STRIDE;
using camera_contract::OUTPUT_HEIGHT;
using camera_contract::OUTPUT_WIDTH;

const std::string UID(camera_contract::DEVICE_UID);

}  // namespace

ExtensionSink::ExtensionSink(std::shared_ptr<ExtensionClient> client,
                             std::shared_ptr<const rt::MonotonicClock> clock)
    : client_(std::move(client)), clock_(std::move(clock)) {}

ExtensionSink::~ExtensionSink() {
  idle();
}

Expected<> ExtensionSink::push_bgra(std::span<const std::uint8_t> data, std::size_t stride) {
  // A short buffer ends the process instead of returning an error; the last row must span a full
  // stride too.
  if (stride < CANVAS_STRIDE || data.size() < stride * OUTPUT_HEIGHT) {
    std::fprintf(stderr, "assertion failed: data.len() >= stride * OUTPUT_HEIGHT as usize\n");
    std::abort();
  }
  if (handle_ == nullptr) {
    // A successful open also sets this time, and idle keeps it: opened at 10 s and idled at 11 s,
    // pushes fail until 12 s; idled at 13 s, the next push reopens at once.
    if (last_open_attempt_ && clock_->now() - *last_open_attempt_ < OPEN_RETRY_INTERVAL) {
      return fail("camera extension not available yet");
    }
    std::int32_t code = 0;
    handle_ = client_->open(UID.c_str(), static_cast<std::int32_t>(OUTPUT_WIDTH),
                            static_cast<std::int32_t>(OUTPUT_HEIGHT), &code);
    // The wait counts from the end of the attempt, however long the attempt took.
    last_open_attempt_ = clock_->now();
    if (handle_ == nullptr) {
      if (code == VTVC_OPEN_NO_DEVICE) {
        return fail("Vantorel Camera is not installed or not approved yet");
      }
      return fail("could not open the camera extension (code " + std::to_string(code) + ")");
    }
    log::get(log::SINK_PIPEWIRE)->info("vcam: PipeWire camera extension sink open");
  }
  const std::int32_t result = client_->push(handle_, data.data(), stride);
  if (result == VTVC_PUSH_QUEUED || result == VTVC_PUSH_DROPPED) return {};
  client_->close(handle_);
  handle_ = nullptr;
  // A writer that was never linked was a failed open after all; it ended just now.
  if (result == VTVC_PUSH_NEVER_LINKED) last_open_attempt_ = clock_->now();
  return fail("camera extension rejected frame (code " + std::to_string(result) + ")");
}

void ExtensionSink::idle() {
  // Lets idle run repeatedly, and the destructor after it, without closing a handle twice.
  if (handle_ == nullptr) return;
  client_->close(handle_);
  handle_ = nullptr;
}

}  // namespace vcam
