// The installed app in the desktop's application menu: a desktop entry and hicolor icons that
// point at the installed bundle, written by the installed copy at start-up (and rewritten when a
// moved or updated copy finds them pointing elsewhere).
#pragma once

#include <filesystem>
#include <string>

#include "vcam/expected.hpp"

namespace desktop::install {

inline constexpr char DESKTOP_ENTRY_ID[] = "io.vantorel.desktop";

// The entry's text for the bundle at `bundle`.
[[nodiscard]] std::string desktop_entry_text(const std::filesystem::path& bundle);

// A path as one argument of a desktop entry's Exec key (quoted and escaped as the freedesktop.org
// desktop entry format asks, including the escaping of the string value itself).
[[nodiscard]] std::string exec_argument(const std::string& path);

// Writes `<data_home>/applications/io.vantorel.desktop.desktop` and the bundle's icons under
// `<data_home>/icons/hicolor/<size>/apps/`, replacing files whose content differs. True when
// something was written.
vcam::Expected<bool> ensure_desktop_entry(const std::filesystem::path& bundle,
                                          const std::filesystem::path& data_home);

// $XDG_DATA_HOME, or ~/.local/share.
[[nodiscard]] std::filesystem::path data_home(const std::filesystem::path& home);

}  // namespace desktop::install
