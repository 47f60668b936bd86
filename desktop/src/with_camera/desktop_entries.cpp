/*
 * Finds desktop entries in the application folders, reads their main group and turns `Exec` into
 * an argument list. `application_dirs` fixes the order of the folders, and both `find_entry` and
 * `all_entries` let an earlier folder win over a later one. A value is decoded in two passes:
 * `read_entry` undoes the key file's escapes, then `exec_argv` has `words_of` split the line by
 * its quotes. Field codes are expanded only after the split, so a file name with spaces stays one
 * argument.
 */
#include "with_camera/desktop_entries.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace desktop::with_camera {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    // Empty parts are dropped, so the semicolon that ends a `Categories` list adds no empty
    // category.
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The key file's own escapes of a string value: \s \n \t \r \\.
std::string unescape_value(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        out += '\\';
        out += next;
        break;  // Exec's own quoting reads the rest
    }
  }
  return out;
}

// Exec's words: separated by spaces outside double quotes; inside them a backslash quotes
// `"`, `` ` ``, `$` and `\`. Whether each word was quoted, for the field codes.
struct Word {
  std::string text;
  bool quoted = false;
};

// Quotes may begin or end inside a word: `a"b c"d` is the single word "ab cd", marked as quoted. A
// quote that is never closed is an error, because the end of its word would be a guess.
vcam::Expected<std::vector<Word>> words_of(const std::string& exec) {
  std::vector<Word> words;
  Word word;
  bool in_word = false, in_quotes = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (in_quotes) {
      if (c == '"') {
        in_quotes = false;
      } else if (c == '\\' && i + 1 < exec.size() &&
                 std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        word.text += exec[++i];
      } else {
        word.text += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word = {};
      in_word = false;
    } else if (c == '"') {
      // `in_word` is set by the quote itself, so `""` yields an empty argument instead of
      // vanishing.
      in_quotes = in_word = word.quoted = true;
    } else {
      word.text += c;
      in_word = true;
    }
  }
  if (in_quotes) return vcam::fail("its Exec has a quote that is not closed: " + exec);
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace

std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Only absolute paths are taken. A relative `XDG_DATA_HOME` counts as unset and the folder below
  // `HOME` is used.
  if (data_home != nullptr && *data_home == '/') {
    dirs.push_back(fs::path(data_home) / "applications");
  } else if (home != nullptr && *home == '/') {
    dirs.push_back(fs::path(home) / ".local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  const auto system =
      split(data_dirs != nullptr && *data_dirs ? data_dirs : "/usr/local/share:/usr/share", ':');
  for (const auto& dir : system) {
    if (dir.starts_with('/')) dirs.push_back(fs::path(dir) / "applications");
  }
  return dirs;
}

std::optional<DesktopEntry> read_entry(const fs::path& file, std::string id) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  DesktopEntry entry{.file = file, .id = std::move(id)};
  bool in_group = false, seen_group = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with('[')) {
      // Any other header ends the main group, so the `Exec` of a "[Desktop Action …]" group cannot
      // overwrite the entry's own.
      in_group = line == "[Desktop Entry]";
      seen_group = seen_group || in_group;
      continue;
    }
    const auto equals = line.find('=');
    if (!in_group || equals == std::string::npos || line.starts_with('#')) continue;
    auto key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    auto value = line.substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Keys must match exactly, so a translated "Name[de]" is passed over and the untranslated name
    // stays.
    if (key == "Name") entry.name = unescape_value(value);
    if (key == "Icon") entry.icon = unescape_value(value);
    if (key == "Exec") entry.exec = unescape_value(value);
    if (key == "DBusActivatable") entry.dbus_activatable = value == "true";
    if ((key == "Hidden" || key == "NoDisplay") && value == "true") entry.hidden = true;
    if (key == "Categories") entry.categories = split(value, ';');
  }
  if (!seen_group) return std::nullopt;
  return entry;
}

std::optional<DesktopEntry> find_entry(const std::string& id, const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    if (auto entry = read_entry(dir / id, id)) return entry;
    // "vendor-app.desktop" may be "vendor/app.desktop".
    for (auto dash = id.find('-'); dash != std::string::npos; dash = id.find('-', dash + 1)) {
      auto nested = id;
      nested[dash] = '/';
      if (auto entry = read_entry(dir / nested, id)) return entry;
    }
  }
  return std::nullopt;
}

std::vector<DesktopEntry> all_entries(const std::vector<fs::path>& dirs) {
  std::vector<DesktopEntry> entries;
  std::set<std::string> seen;
  for (const auto& dir : dirs) {
    // A folder that is missing or cannot be opened sets the error, which skips this folder only.
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().extension() != ".desktop") continue;
      auto id = fs::relative(it->path(), dir, error).string();
      std::replace(id.begin(), id.end(), '/', '-');
      // The id is taken before the file is read, so an entry in the user's folder hides the
      // system's entry with the same id even when it does not parse.
      if (!seen.insert(id).second) continue;
      if (auto entry = read_entry(it->path(), id)) entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

vcam::Expected<std::vector<std::string>> exec_argv(const DesktopEntry& entry,
                                                   const std::vector<std::string>& args) {
  if (entry.exec.empty()) {
    return vcam::fail(entry.id +
                      (entry.dbus_activatable
                           ? " is started only over D-Bus, so nothing can be passed to it"
                           : " has no Exec line"));
  }
  auto words = words_of(entry.exec);
  if (!words) return std::unexpected(words.error());
  std::vector<std::string> argv;
  for (const auto& word : *words) {
    const auto& text = word.text;
    if (!word.quoted && (text == "@@" || text == "@@u" || text == "@@f")) continue;
    if (!word.quoted && (text == "%F" || text == "%U")) {
      // Adds one argument for each given, and none when there are none. This works only for a code
      // that stands alone as an unquoted word, as one word has to become several.
      argv.insert(argv.end(), args.begin(), args.end());
      continue;
    }
    if (!word.quoted && text == "%i") {
      if (!entry.icon.empty()) argv.insert(argv.end(), {"--icon", entry.icon});
      continue;
    }
    std::string out;
    bool dropped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%' || i + 1 == text.size()) {
        out += text[i];
        continue;
      }
      switch (const char code = text[++i]) {
        case '%':
          out += '%';
          break;
        case 'f':
        case 'u':
          if (args.empty()) {
            // True only when the code is the whole word. Without arguments "%f" is at its end with
            // `out` empty and the word is left out, while "--file=%f" stays as "--file=".
            dropped = out.empty() && i + 1 == text.size();
          } else {
            out += args.front();
          }
          break;
        case 'c':
          out += entry.name;
          break;
        case 'k':
          out += entry.file.string();
          break;
        default:
          // The deprecated codes and any other expand to nothing.
          (void)code;
          dropped = dropped || (out.empty() && i + 1 == text.size());
          break;
      }
    }
    // Both conditions are needed: an argument that was quoted as empty has `dropped` false and is
    // passed on.
    if (!(dropped && out.empty())) argv.push_back(out);
  }
  // Reached when `Exec` held nothing but words that expand to nothing. Callers rely on a first
  // element.
  if (argv.empty()) return vcam::fail(entry.id + " has an empty Exec line");
  return argv;
}

}  // namespace desktop::with_camera
