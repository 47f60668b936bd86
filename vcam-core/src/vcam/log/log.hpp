// Process-wide logging: one spdlog logger per target, all writing through the same sinks.
//
// The level of each target comes from a filter of comma-separated directives, `LEVEL` for every
// target or `TARGET=LEVEL` for one target and the targets below it ("livekit" also covers
// "livekit::rtc"). The most specific directive wins. The filter is read from `VANTOREL_LOG`; when
// it is unset, `DEFAULT_FILTER` applies: information and above everywhere, warnings and above from
// the room client's own targets ("livekit", "livekit_api", "livekit_ffi", "livekit_signaling") and
// its WebRTC engine's ("libwebrtc"). `VANTOREL_LOG_STYLE` ("auto", "always",
// "never") chooses colours on standard error.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vcam::log {

// The relay's own targets. Every other component names its own beside its code (the desktop shell
// in desktop/src/app/log_targets.hpp, the room client in livekit/src/livekit/ffi.hpp).
inline constexpr std::string_view RELAY = "vcam_core";
inline constexpr std::string_view SINK_PIPEWIRE = "vcam_core::sink::pipewire";

inline constexpr std::string_view FILTER_VARIABLE = "VANTOREL_LOG";
inline constexpr std::string_view STYLE_VARIABLE = "VANTOREL_LOG_STYLE";
inline constexpr std::string_view DEFAULT_FILTER =
    "info,livekit=warn,livekit_api=warn,livekit_ffi=warn,livekit_signaling=warn,libwebrtc=warn";

class Filter {
 public:
  // Unknown level names and empty directives are ignored, as a misspelt variable should not stop
  // the program; the default level is "info" when no bare level is given.
  [[nodiscard]] static Filter parse(std::string_view text);
  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  spdlog::level::level_enum default_ = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

enum class Style { Auto, Always, Never };

// Installs the process-wide configuration from the environment. Call once, first thing in main.
void init_from_env();

// Replaces filter and sinks for every logger, existing and future (tests capture lines this way).
void configure(const Filter& filter, std::vector<spdlog::sink_ptr> sinks);

// The logger of `target`, created on first use.
[[nodiscard]] std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace vcam::log
