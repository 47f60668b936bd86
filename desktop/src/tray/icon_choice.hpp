// Which picture a StatusNotifierItem panel gets. GNOME Shell's AppIndicator extension and KDE
// Plasma recolour a themed symbolic icon to suit the panel; other hosts (waybar, xfce4-panel and
// most GTK panels) draw a themed icon exactly as the file is, which a symbolic grey is not seen on
// a dark panel. Those get no icon name, and draw the pixels instead: the glyph with its light halo,
// which reads on dark and light panels alike.
#pragma once

#include <string_view>

namespace desktop::tray {

// Whether the desktop named by XDG_CURRENT_DESKTOP (a ':'-separated list, most specific first)
// recolours symbolic tray icons.
[[nodiscard]] inline bool recolours_symbolic_icons(std::string_view current_desktop) {
  while (!current_desktop.empty()) {
    const auto end = current_desktop.find(':');
    const auto name = current_desktop.substr(0, end);
    auto is = [&](std::string_view known) {
      if (name.size() != known.size()) return false;
      for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 32) : name[i];
        if (c != known[i]) return false;
      }
      return true;
    };
    if (is("GNOME") || is("KDE")) return true;
    if (end == std::string_view::npos) break;
    current_desktop.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace desktop::tray
