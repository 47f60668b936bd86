// The desktop shell's log targets.
#pragma once

#include <string_view>

namespace desktop::log_target {

// These strings select the logger; the other three extend this first one with a part after `::`.
inline constexpr std::string_view DESKTOP = "vantorel_desktop";
inline constexpr std::string_view TRAY = "vantorel_desktop::tray";
inline constexpr std::string_view UPDATER = "vantorel_desktop::updater";
inline constexpr std::string_view MOVE_TO_APPS = "vantorel_desktop::move_to_apps";

}  // namespace desktop::log_target
