// The camera sink: writes canvases into the camera daemon's input through the extension client,
// opening it on demand and closing it when the relay goes idle.
//
// Policy: at most one open attempt per 2 s while closed, counted from the end of the last attempt
// (a failed attempt also starts the wait); opening never waits for the daemon's input to link;
// one fixed error text per cause, so that a caller logging changes of text logs one line per
// episode; a dropped frame (no free buffer) is not an error; a rejected frame closes the input. Not
// thread-safe: the relay calls it under its sink lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vcam/runtime/clock.hpp"
#include "vcam/sink/frame_sink.hpp"

struct vtvc_sink;

namespace vcam {

// The extension client's operations (the `vtvc_` functions), as a seam.
class ExtensionClient {
 public:
  virtual ~ExtensionClient() = default;
  [[nodiscard]] virtual vtvc_sink* open(const char* uid, std::int32_t width, std::int32_t height,
                                        std::int32_t* out_code) = 0;
  [[nodiscard]] virtual std::int32_t push(vtvc_sink* sink, const std::uint8_t* src,
                                          std::size_t stride) = 0;
  virtual void close(vtvc_sink* sink) = 0;
};

inline constexpr std::chrono::seconds OPEN_RETRY_INTERVAL{2};

class ExtensionSink final : public FrameSink {
 public:
  ExtensionSink(std::shared_ptr<ExtensionClient> client,
                std::shared_ptr<const rt::MonotonicClock> clock);
  ~ExtensionSink() override;
  ExtensionSink(const ExtensionSink&) = delete;
  ExtensionSink& operator=(const ExtensionSink&) = delete;

  [[nodiscard]] Expected<> push_bgra(std::span<const std::uint8_t> data,
                                     std::size_t stride) override;
  void idle() override;

 private:
  std::shared_ptr<ExtensionClient> client_;
  std::shared_ptr<const rt::MonotonicClock> clock_;
  vtvc_sink* handle_ = nullptr;
  std::optional<rt::MonotonicClock::time_point> last_open_attempt_;
};

}  // namespace vcam
