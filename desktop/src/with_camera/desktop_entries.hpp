// Desktop entries (the freedesktop.org Desktop Entry format) as the launcher and the check read
// them: found by id in the user's and the system's application folders (Flatpak's and snap's
// exports among them, through XDG_DATA_DIRS), and their `Exec` turned into a command line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vcam/expected.hpp"

namespace desktop::with_camera {

struct DesktopEntry {
  std::filesystem::path file;
  std::string id;  // "org.chromium.Chromium.desktop"
  std::string name, icon, exec;
  bool dbus_activatable = false;
  bool hidden = false;  // Hidden=true or NoDisplay=true
  std::vector<std::string> categories;
};

// `$XDG_DATA_HOME/applications`, then `applications` below each folder of `$XDG_DATA_DIRS`
// (default /usr/local/share:/usr/share), as the desktop looks them up.
[[nodiscard]] std::vector<std::filesystem::path> application_dirs();

// The entry with this id ("a-b.desktop" may also lie at "a/b.desktop"), the first in `dirs`.
[[nodiscard]] std::optional<DesktopEntry> find_entry(
    const std::string& id, const std::vector<std::filesystem::path>& dirs);
// Every entry in `dirs`, each id once (the first wins).
[[nodiscard]] std::vector<DesktopEntry> all_entries(const std::vector<std::filesystem::path>& dirs);

[[nodiscard]] std::optional<DesktopEntry> read_entry(const std::filesystem::path& file,
                                                     std::string id);

// The entry's command line for `args` (the files or addresses it is given): `Exec` split as the
// format quotes it, its field codes expanded (%f %u: the first argument, %F %U: all of them, %i:
// --icon and the icon, %c: the name, %k: the entry's file, %%: a percent sign; the deprecated
// ones dropped), and Flatpak's forwarding markers (@@, @@u, @@f) dropped. An entry without
// `Exec` (started only over D-Bus) has none, and says so.
[[nodiscard]] vcam::Expected<std::vector<std::string>> exec_argv(
    const DesktopEntry& entry, const std::vector<std::string>& args);

}  // namespace desktop::with_camera
