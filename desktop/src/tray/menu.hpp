// The tray menu as data: built whole from the session record and the relay status on every change,
// then handed to the shell, which turns it into the platform's menu. Construction order is display
// order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/session_state.hpp"
#include "vcam/relay/status.hpp"

namespace desktop::tray {

struct MenuEntry {
  enum class Kind { Item, Separator, Submenu, Check };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;         // e.g. "CmdOrCtrl+Q"
  std::vector<MenuEntry> entries;  // a submenu's entries

  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

using Menu = std::vector<MenuEntry>;

// The most personas the Persona submenu lists; a longer list ends in a disabled "…" entry.
inline constexpr std::size_t MAX_MENU_PERSONAS = 100;

// `camera_failed`: the camera device itself is gone for good (its daemon kept dying), whatever
// the relay is doing; the camera line then says so.
[[nodiscard]] Menu build_menu(const std::optional<SessionState>& session,
                              const vcam::VcamStatus& vcam, bool camera_failed = false);

// `text` for a menu that reads `marker` as a keyboard-shortcut marker (Qt's "&", dbusmenu's "_"):
// every marker doubled, so that it shows as itself, and tabs and line breaks as spaces (a tab
// starts a shortcut column, a line break a second line). A menu then shows exactly `text`.
[[nodiscard]] std::string shown_literally(std::string_view text, char marker);

// The two lines of the menu's head.
[[nodiscard]] std::string session_line(const SessionState& session);
[[nodiscard]] std::string camera_line(const vcam::VcamStatus& vcam, bool camera_failed = false);

}  // namespace desktop::tray
