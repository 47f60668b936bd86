// The installed app in the desktop's application menu: a desktop entry and hicolor icons that
// point at the installed bundle, written by the installed copy at start-up (and rewritten when a
// moved or updated copy finds them pointing elsewhere). And the camera from login: an XDG
// autostart entry for the bundle's camera daemon, written when the camera is activated.
#pragma once

#include <filesystem>
#include <string>

#include "vcam/expected.hpp"

namespace desktop::install {

inline constexpr char DESKTOP_ENTRY_ID[] = "io.vantorel.desktop";
// The tray glyph as a themed symbolic icon, installed beside the app's icons.
inline constexpr char TRAY_ICON_NAME[] = "io.vantorel.desktop-symbolic";

// The entry's text for the bundle at `bundle`.
[[nodiscard]] std::string desktop_entry_text(const std::filesystem::path& bundle);

// The login start of the camera daemon at `daemon`: hidden from menus, started by the session (or
// by systemd-xdg-autostart-generator's unit) only while the daemon is there (TryExec).
[[nodiscard]] std::string autostart_entry_text(const std::filesystem::path& daemon);

// Writes `content` to `path` (its folder made if missing) through a new file that replaces it
// whole; false when the file already says exactly that.
[[nodiscard]] vcam::Expected<bool> replace_file(const std::filesystem::path& path,
                                                const std::string& content);

// A path as a desktop entry's string value (TryExec): backslash, newline, tab and carriage return
// escaped, a leading space written "\s".
[[nodiscard]] std::string string_value(const std::string& path);

// A path as one argument of a desktop entry's Exec key (quoted and escaped as the freedesktop.org
// desktop entry format asks, including the escaping of the string value itself).
[[nodiscard]] std::string exec_argument(const std::string& path);

// Writes `<data_home>/applications/io.vantorel.desktop.desktop`, the bundle's icons under
// `<data_home>/icons/hicolor/<size>/apps/` and the tray's symbolic icon under
// `<data_home>/icons/hicolor/scalable/apps/`, replacing files whose content differs. True when
// something was written.
vcam::Expected<bool> ensure_desktop_entry(const std::filesystem::path& bundle,
                                          const std::filesystem::path& data_home);

// Writes `<config_home>/autostart/io.vantorel.desktop.camera.desktop` for the daemon at `daemon`,
// unless it already says exactly that, or the user turned it off (`Hidden=true`, GNOME's
// `X-GNOME-Autostart-enabled=false` or MATE's `X-MATE-Autostart-enabled=false`), or deleted it:
// the first writing is noted in `<config_home>/io.vantorel.desktop/login-start-written`, and an
// entry missing after that is not written again. True when it wrote.
// Whether the autostart entry `entry` (its text) was turned off by the user.
[[nodiscard]] bool turned_off(const std::string& entry);

vcam::Expected<bool> ensure_autostart_entry(const std::filesystem::path& daemon,
                                            const std::filesystem::path& config_home);

// $XDG_CONFIG_HOME, or ~/.config.
[[nodiscard]] std::filesystem::path config_home(const std::filesystem::path& home);

// $XDG_DATA_HOME, or ~/.local/share.
[[nodiscard]] std::filesystem::path data_home(const std::filesystem::path& home);

}  // namespace desktop::install
