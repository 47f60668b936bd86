// The camera sink: writes canvases into the camera daemon's input through a camera writer,
// opening one on demand and closing it when the relay goes idle.
//
// Policy: at most one open attempt per 2 s while closed, counted from the end of the last attempt
// (a failed attempt also starts the wait; one that found the platform not ready yet does not);
// opening never waits for the daemon's input to link;
// one fixed error text per cause, so that a caller logging changes of text logs one line per
// episode; a dropped frame (no free buffer) is not an error; a rejected frame closes the input. Not
// thread-safe: the relay calls it under its sink lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "relay/sink/camera_writer.hpp"
#include "relay/sink/frame_sink.hpp"
#include "relay/sink/open_policy.hpp"
#include "vcam/runtime/clock.hpp"

namespace vcam {

class ExtensionSink final : public FrameSink {
 public:
  ExtensionSink(OpenWriter open, std::shared_ptr<const rt::MonotonicClock> clock);
  ~ExtensionSink() override;
  ExtensionSink(const ExtensionSink&) = delete;
  ExtensionSink& operator=(const ExtensionSink&) = delete;

  [[nodiscard]] Expected<> push_bgra(std::span<const std::uint8_t> data,
                                     std::size_t stride) override;
  // In place once a writer that can is open; the first canvas (which opens it) comes by copy.
  [[nodiscard]] Expected<> push_filled(FillPicture fill) override;
  [[nodiscard]] bool fills_in_place() const override {
    return writer_ && writer_->fills_in_place();
  }
  void idle() override;

 private:
  // What became of a push: nothing to report for a queued or dropped picture, else the writer
  // goes and the error says why.
  [[nodiscard]] Expected<> after(PushResult result);
  OpenWriter open_;
  std::unique_ptr<CameraWriter> writer_;
  OpenPolicy policy_;
};

}  // namespace vcam
