/*
 * Builds the text of two desktop entries, one for the application menu and one for login start,
 * and writes them with the icons under the user's data and config folders. The text builders are
 * pure functions of a path, so a moved bundle or daemon gives different text. Writes go through
 * one compare-then-replace helper, whose true or false passes up as "something changed", so
 * repeated calls settle to no writes. The login entry also depends on what the user did to it: its
 * present text and a marker file decide whether it may be written at all.
 */
#include "install/desktop_entry.hpp"

#include <QSaveFile>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>
#include <vantorel/camera_contract.hpp>
#include <vector>

#include "install/bundle_layout.hpp"

namespace desktop::install {
namespace fs = std::filesystem;

namespace {

constexpr const char* ICON_SIZES[] = {"32x32", "128x128", "256x256"};

// Nullopt means the file could not be opened, which callers keep apart from a file that opens but
// is empty.
std::optional<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

vcam::Expected<bool> replace_file(const fs::path& path, const std::string& content) {
  // Nullopt equals no string, so a missing file is written whatever `content` is.
  if (read_all(path) == content) return false;
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return vcam::fail(path.parent_path().string() + ": " + error.message());
  QSaveFile file(QString::fromStdString(path.string()));
  // The steps run in order and stop at the first failure. Until commit succeeds the bytes sit in a
  // temporary file, which QSaveFile discards when destroyed, so a failure leaves the old file as
  // it was.
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(content.data(), static_cast<qint64>(content.size())) !=
          static_cast<qint64>(content.size()) ||
      !file.commit()) {
    return vcam::fail(path.string() + ": " + file.errorString().toStdString());
  }
  return true;
}

// For example, `/opt/a$b 50%` becomes `"/opt/a\\$b 50%%"`: reading the string value turns `\\$`
// into `\$`, unquoting gives `$`, and `%%` is read as one percent sign rather than a field code.
std::string exec_argument(const std::string& path) {
  // Inside double quotes, `"`, `` ` ``, `$` and `\` take a backslash; then the value's own
  // escaping doubles every backslash. A literal "%" is written "%%".
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      // Four backslashes for one: the string value halves them to two, the quoting to one.
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else if (c == '\n' || c == '\t' || c == '\r') {
      // A line break would end the line early; each is escaped as a string value's are.
      quoted += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Quotes, `$` and `%` stay as they are, since this value is neither split into arguments nor
// expanded as Exec is.
std::string string_value(const std::string& path) {
  std::string value;
  for (char c : path) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  // Spaces after '=' are not part of a value, so a bare leading space would be lost. The escapes
  // above start with a backslash, so a space found here is the path's own first character.
  if (value.starts_with(' ')) value.replace(0, 1, "\\s");
  return value;
}

std::string desktop_entry_text(const fs::path& bundle) {
  const auto executable = program_in(bundle);
  // The same path appears twice under different escaping rules. Icon is a theme name without
  // folder or extension, so it must match the file names `ensure_desktop_entry` installs.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=Vantorel\n"
         "Comment=Your Vantorel session on the desktop, with Vantorel Camera\n"
         "Exec=" +
         exec_argument(executable.string()) +
         "\n"
         "TryExec=" +
         string_value(executable.string()) +
         "\n"
         "Icon=" +
         std::string(DESKTOP_ENTRY_ID) +
         "\n"
         "Terminal=false\n"
         "Categories=Network;VideoConference;\n"
         "StartupNotify=true\n";
}

vcam::Expected<bool> ensure_desktop_entry(const fs::path& bundle, const fs::path& data_home) {
  // Each icon of the bundle and where the desktop looks for it; the tray's glyph goes with them,
  // for panels that recolour symbolic icons.
  const fs::path from = bundle / "Contents/Resources/icons", to = data_home / "icons/hicolor";
  std::vector<std::pair<fs::path, fs::path>> icons;
  for (const char* size : ICON_SIZES) {
    // For example, `128x128.png` goes to `128x128/apps/io.vantorel.desktop.png`: the size moves
    // from the file name into the folder.
    icons.emplace_back(from / (std::string(size) + ".png"),
                       to / size / "apps" / (std::string(DESKTOP_ENTRY_ID) + ".png"));
  }
  icons.emplace_back(from / "tray-symbolic.svg",
                     to / "scalable/apps" / (std::string(TRAY_ICON_NAME) + ".svg"));
  bool wrote = false;
  for (const auto& [source, destination] : icons) {
    auto icon = read_all(source);
    if (!icon) continue;  // a bundle without that one: the others still serve
    auto written = replace_file(destination, *icon);
    // Icons already replaced stay; the next call finds them equal and goes on from the one that
    // failed.
    if (!written) return std::unexpected(written.error());
    wrote |= *written;
  }
  auto entry =
      replace_file(data_home / "applications" / (std::string(DESKTOP_ENTRY_ID) + ".desktop"),
                   desktop_entry_text(bundle));
  if (!entry) return std::unexpected(entry.error());
  return wrote || *entry;
}

std::string autostart_entry_text(const fs::path& daemon) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=Vantorel Camera\n"
         "Comment=Keeps Vantorel Camera ready for video-call programs from login\n"
         "Exec=" +
         exec_argument(daemon.string()) +
         "\n"
         "TryExec=" +
         string_value(daemon.string()) +
         "\n"
         "Icon=" +
         std::string(DESKTOP_ENTRY_ID) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n";
}

bool turned_off(const std::string& entry) {
  // Read as desktop entries are: lines (LF or CRLF), keys of the [Desktop Entry] group, spaces
  // around '=' not counted, the last of a repeated key counting.
  std::optional<std::string> hidden, gnome, mate;
  bool in_entry = false;
  std::size_t at = 0;
  // With `<=` the text after the last newline is read too, even when empty; `at` then becomes size
  // + 1 and ends the loop.
  while (at <= entry.size()) {
    auto end = entry.find('\n', at);
    if (end == std::string::npos) end = entry.size();
    std::string line = entry.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.pop_back();
    const auto trim = [](std::string text) {
      const auto first = text.find_first_not_of(" \t");
      if (first == std::string::npos) return std::string();
      return text.substr(first, text.find_last_not_of(" \t") - first + 1);
    };
    line = trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      // Another group's header switches this off, so a `Hidden=true` under an action group does
      // not count.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_entry || equals == std::string::npos) continue;
    const auto key = trim(line.substr(0, equals));
    const auto value = trim(line.substr(equals + 1));
    // Later lines overwrite earlier ones: `Hidden=true` followed by `Hidden=false` leaves the
    // entry on.
    if (key == "Hidden") hidden = value;
    if (key == "X-GNOME-Autostart-enabled") gnome = value;
    if (key == "X-MATE-Autostart-enabled") mate = value;
  }
  // A key that never appeared is nullopt and equals neither word, so an entry without these keys
  // counts as on. The match is exact, including case.
  return hidden == "true" || gnome == "false" || mate == "false";
}

vcam::Expected<bool> ensure_autostart_entry(const fs::path& daemon, const fs::path& config_home) {
  const auto entry =
      config_home / "autostart" / (std::string(camera_contract::EXTENSION_BUNDLE_ID) + ".desktop");
  const auto written_once = config_home / DESKTOP_ENTRY_ID / "login-start-written";
  const auto text = read_all(entry);
  // The user turned the login start off (by hand, or in the desktop's start-up settings): that
  // stays so. An entry written once and gone since was deleted by the user: that stays so too.
  if (text ? turned_off(*text) : fs::exists(written_once)) return false;
  auto written = replace_file(entry, autostart_entry_text(daemon));
  // The marker follows a successful first write. Set earlier, it would make a failed write look
  // like a deletion by the user, and the entry would not be tried again.
  if (written && !text) {
    auto noted = replace_file(written_once, "");
    if (!noted) return std::unexpected(noted.error());
  }
  return written;
}

fs::path config_home(const fs::path& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value fails the '/' test and falls back to the default under `home`.
  if (xdg != nullptr && *xdg == '/') return xdg;
  return home / ".config";
}

fs::path data_home(const fs::path& home) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') return xdg;
  return home / ".local/share";
}

}  // namespace desktop::install
