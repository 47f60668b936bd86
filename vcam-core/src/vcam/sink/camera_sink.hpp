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
  [[nodiscard]] virtual bool device_present(const char* uid) = 0;
  [[nodiscard]] virtual vtvc_sink* open(const char* uid, std::int32_t width, std::int32_t height,
                                        std::int32_t* out_code) = 0;
  [[nodiscard]] virtual std::int32_t push(vtvc_sink* sink, const std::uint8_t* src,
                                          std::size_t stride) = 0;
  virtual void close(vtvc_sink* sink) = 0;
};

inline constexpr std::chrono::seconds OPEN_RETRY_INTERVAL{2};

class PipeWireSink final : public FrameSink {
 public:
  PipeWireSink(std::shared_ptr<ExtensionClient> client,
               std::shared_ptr<const rt::MonotonicClock> clock);
  ~PipeWireSink() override;
  PipeWireSink(const PipeWireSink&) = delete;
  PipeWireSink& operator=(const PipeWireSink&) = delete;

  [[nodiscard]] Expected<> push_bgra(std::span<const std::uint8_t> data,
                                     std::size_t stride) override;
  void idle() override;

 private:
  std::shared_ptr<ExtensionClient> client_;
  std::shared_ptr<const rt::MonotonicClock> clock_;
  vtvc_sink* handle_ = nullptr;
  std::optional<rt::MonotonicClock::time_point> last_open_attempt_;
};

// The extension client over PipeWire (the vtvc_ functions).
[[nodiscard]] std::shared_ptr<ExtensionClient> pipewire_extension_client();

// True when the camera daemon's device is published right now.
[[nodiscard]] bool device_present();

// The platform's frame sink: on Linux a new PipeWireSink, nothing opened yet.
[[nodiscard]] Expected<std::unique_ptr<FrameSink>> platform_sink();

}  // namespace vcam
