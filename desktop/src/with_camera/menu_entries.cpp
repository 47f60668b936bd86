/*
 * Computes which menu entries should exist and makes the applications directory match. A refresh
 * first builds the whole wanted set as file names mapped to text, then deletes entries of its own
 * outside that set, then writes the rest. The asked-for list and the off marker are read again
 * from the config directory on each refresh, so nothing is remembered between calls. Asking for an
 * app adds its id to that list before running the same refresh, which is how the new entry gets
 * made.
 */
#include "with_camera/menu_entries.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "install/desktop_entry.hpp"
#include "with_camera/call_apps.hpp"

namespace desktop::with_camera {

namespace fs = std::filesystem;

namespace {

// Written into each generated entry and searched for before a deletion, so changing it would leave
// entries written earlier in place for good.
constexpr char SOURCE_KEY[] = "X-Vantorel-Source=";
constexpr std::string_view ASKABLE_CATEGORIES[] = {"VideoConference", "Chat", "WebBrowser"};

// A file that cannot be opened reads as empty, so it lacks the source key and a refresh leaves it
// alone.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A value of another program's entry, made one line of plain text.
std::string one_line(std::string value) {
  // A line break in a name would otherwise begin a new key in the generated entry: "A\nExec=b"
  // becomes "A Exec=b". The unsigned cast keeps UTF-8 bytes, which are negative where char is
  // signed, from being blanked.
  for (auto& c : value) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return value;
}

// The field code the app's Exec takes its files or addresses with, to pass on.
std::string field_code(const std::string& exec) {
  // The order of this list decides, not the position in Exec, and just one code is passed on.
  for (const char* code : {"%U", "%u", "%F", "%f"}) {
    if (exec.find(code) != std::string::npos) return code;
  }
  return {};
}

// A missing file gives an empty set. Lines are taken exactly, without trimming, so a trailing
// space makes an id that matches no app.
std::set<std::string> asked_for(const fs::path& config) {
  std::set<std::string> ids;
  std::ifstream in(config / MENU_ENTRIES_ASKED);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && !line.starts_with('#')) ids.insert(line);
  }
  return ids;
}

bool askable(const DesktopEntry& app) {
  return std::ranges::any_of(app.categories, [](const std::string& category) {
    return std::ranges::find(ASKABLE_CATEGORIES, category) != std::end(ASKABLE_CATEGORIES);
  });
}

// Whether `app` gets an entry: a call app of the table, or one the user asked for.
bool wanted(const DesktopEntry& app, const std::set<std::string>& asked) {
  // Without this, a generated entry found among the apps could get an entry of its own.
  if (app.id.starts_with(MENU_ENTRY_PREFIX) || app.id.starts_with("io.vantorel.desktop")) {
    return false;
  }
  if (app.hidden) return false;
  auto command = exec_argv(app, {});
  if (!command) return false;
  if (known_app(target_of(*command).program) != nullptr) return true;
  return asked.contains(app.id) && askable(app);
}

}  // namespace

// The entry passes the app's id, not its command: for chromium.desktop with %U in its Exec, the
// arguments are --with-camera, chromium.desktop and %U.
std::string menu_entry_text(const DesktopEntry& app, const fs::path& launcher) {
  const auto name = one_line(app.name.empty() ? app.id : app.name);
  std::string exec = install::exec_argument(launcher.string()) + " --with-camera " +
                     install::exec_argument(app.id);
  if (const auto code = field_code(app.exec); !code.empty()) exec += " " + code;
  std::string categories;
  for (const auto& category : app.categories) categories += one_line(category) + ";";
  std::string text = "[Desktop Entry]\nType=Application\nName=" + name +
                     " with Vantorel Camera\nComment=" + name +
                     ", started so that it sees Vantorel Camera\nExec=" + exec +
                     "\nTryExec=" + install::string_value(launcher.string()) + "\n";
  if (!app.icon.empty()) text += "Icon=" + one_line(app.icon) + "\n";
  if (!categories.empty()) text += "Categories=" + categories + "\n";
  text += std::string(SOURCE_KEY) + one_line(app.id) + "\n";
  return text;
}

vcam::Expected<MenuChange> refresh_menu_entries(const MenuPlaces& places) {
  MenuChange change;
  // With the marker present the wanted set stays empty, so the loop below removes all our entries
  // and nothing is written.
  const bool off = fs::exists(places.config / MENU_ENTRIES_OFF);
  const auto asked = asked_for(places.config);

  // What there should be: one entry for each app wanted, the first entry of each id.
  std::map<std::string, std::string> should;  // our file name → text
  if (!off) {
    for (const auto& app : all_entries(places.dirs)) {
      if (wanted(app, asked)) {
        // emplace ignores a key already there, so the first entry found for an id wins.
        should.emplace(MENU_ENTRY_PREFIX + app.id, menu_entry_text(app, places.launcher));
      }
    }
  }

  // Ours that are there: those no longer wanted go.
  std::error_code error;
  // A missing directory sets the error and skips the loop; it does not fail the refresh.
  for (fs::directory_iterator it(places.applications, error), end; !error && it != end;
       it.increment(error)) {
    const auto file = it->path().filename().string();
    if (!file.starts_with(MENU_ENTRY_PREFIX) || !file.ends_with(".desktop")) continue;
    if (should.contains(file)) continue;
    if (read_all(it->path()).find(SOURCE_KEY) == std::string::npos) continue;  // not one we wrote
    std::error_code ignored;
    if (fs::remove(it->path(), ignored)) change.removed.push_back(file);
  }
  if (should.empty()) return change;
  fs::create_directories(places.applications, error);
  for (const auto& [file, text] : should) {
    const auto path = places.applications / file;
    auto written = install::replace_file(path, text);
    // Stops at the first failed write; removals and earlier writes stay done.
    if (!written) return std::unexpected(written.error());
    if (*written) change.written.push_back(file);
  }
  return change;
}

vcam::Expected<std::string> ask_for_menu_entry(const MenuPlaces& places, const std::string& id) {
  const auto app = find_entry(id, places.dirs);
  if (!app) return vcam::fail("there is no desktop entry " + id);
  if (!askable(*app)) {
    return vcam::fail(id + " is not a video-conference, chat or web-browser app");
  }
  auto asked = asked_for(places.config);
  // An id already listed is not appended again, but the refresh still runs.
  if (asked.insert(id).second) {
    std::error_code error;
    fs::create_directories(places.config, error);
    std::ofstream(places.config / MENU_ENTRIES_ASKED, std::ios::app) << id << "\n";
  }
  auto change = refresh_menu_entries(places);
  if (!change) return std::unexpected(change.error());
  return "\"" + one_line(app->name) + " with Vantorel Camera\" is in the application menu.";
}

}  // namespace desktop::with_camera
