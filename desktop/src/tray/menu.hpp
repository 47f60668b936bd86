// The tray menu as data: built whole from the session record and the relay status on every change,
// then handed to the shell, which turns it into the platform's menu. Construction order is display
// order.
#pragma once

#include <optional>
#include <string>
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

// The two lines of the menu's head.
[[nodiscard]] std::string session_line(const SessionState& session);
[[nodiscard]] std::string camera_line(const vcam::VcamStatus& vcam, bool camera_failed = false);

}  // namespace desktop::tray
