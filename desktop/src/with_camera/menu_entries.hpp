// "<App> with Vantorel Camera" in the application menu: for each call app the user has, an entry
// of Vantorel's own whose Exec goes through `--with-camera`, with the app's name and icon.
//
// Entries are written to `<data_home>/applications/io.vantorel.desktop.with-camera.<app's id>`,
// and each names its app's entry (`X-Vantorel-Source`). They are made for the call apps and
// browsers of the launcher's table; an app of another kind (an entry in the categories
// VideoConference, Chat or WebBrowser) only when the user asked for it, by its entry id, in
// `<config_home>/io.vantorel.desktop/camera-entries` (one id a line; `--camera-entry ID` adds
// one). An entry goes when its app's entry goes. The marker file
// `<config_home>/io.vantorel.desktop/no-camera-entries` removes them all and writes none. No other
// program's entry or settings are ever written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vcam/expected.hpp"
#include "with_camera/desktop_entries.hpp"

namespace desktop::with_camera {

inline constexpr char MENU_ENTRY_PREFIX[] = "io.vantorel.desktop.with-camera.";
inline constexpr char MENU_ENTRIES_OFF[] = "no-camera-entries";
inline constexpr char MENU_ENTRIES_ASKED[] = "camera-entries";

struct MenuPlaces {
  std::filesystem::path launcher;           // the installed program
  std::filesystem::path applications;       // <data_home>/applications: where ours go
  std::filesystem::path config;             // <config_home>/io.vantorel.desktop
  std::vector<std::filesystem::path> dirs;  // where the apps' entries are looked for
};

struct MenuChange {
  std::vector<std::string> written, removed;  // entry ids
};

// Brings the entries in line with the apps there are now.
[[nodiscard]] vcam::Expected<MenuChange> refresh_menu_entries(const MenuPlaces& places);

// The text of the entry for `app`.
[[nodiscard]] std::string menu_entry_text(const DesktopEntry& app,
                                          const std::filesystem::path& launcher);

// The places of this user's session for the installed program `launcher`.
[[nodiscard]] MenuPlaces menu_places(const std::filesystem::path& launcher);

// `--camera-entry ID`: adds an app of the categories above to the asked-for list. Its message.
[[nodiscard]] vcam::Expected<std::string> ask_for_menu_entry(const MenuPlaces& places,
                                                             const std::string& id);

}  // namespace desktop::with_camera
