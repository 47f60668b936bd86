// The tray icon on the panels people use: a stand-in StatusNotifierItem panel (read over D-Bus the
// way KDE Plasma or GNOME's AppIndicator extension read it), XEmbed trays, and real panels (waybar,
// xfce4-panel) with a dark and a light bar, where the icon must stand out and its menu work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "harness.hpp"
#include "tray/menu.hpp"
#include "tray/session_state.hpp"
#include "vcam/relay/status.hpp"

namespace shelltest {
namespace {

using namespace std::chrono_literals;
using testproc::eventually;

constexpr char DEV_PAGE[] = "http://localhost:3000/";

// Names people type, with every character a menu may take for a marker or a column.
constexpr char AWKWARD_SESSION[] =
    R"({"status":"live","busy":false,"activePersonaId":"rock","personas":[)"
    R"({"id":"rock","name":"Rock & Roll"},{"id":"u","name":"my_persona"},)"
    R"({"id":"t","name":"tab\there"},{"id":"amp","name":"Salt && Pepper"},)"
    R"({"id":"dunder","name":"__x__"}]})";

std::string spaced(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// The menu as a person sees it, from the tray model: texts, enabled states, check marks,
// separators, order.
json seen(const desktop::tray::Menu& menu) {
  using Kind = desktop::tray::MenuEntry::Kind;
  json out = json::array();
  for (const auto& e : menu) {
    if (e.kind == Kind::Separator) {
      out.push_back({{"separator", true}});
      continue;
    }
    json entry{{"label", spaced(e.text)}, {"enabled", e.enabled}};
    if (e.kind == Kind::Check) entry["checked"] = e.checked;
    if (e.kind == Kind::Submenu) entry["children"] = seen(e.entries);
    out.push_back(entry);
  }
  return out;
}

// A dbusmenu label as a panel shows it: "__" is an underscore, a single "_" marks the next
// character as the shortcut and is not shown.
std::string shown(const std::string& label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_') {
      out += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == '_') {
      out += '_';
      ++i;
    }
  }
  return out;
}

// The same from the panel's reading of the layout.
json seen(const json& children) {
  json out = json::array();
  for (const auto& c : children) {
    if (c.value("type", "") == "separator") {
      out.push_back({{"separator", true}});
      continue;
    }
    json entry{{"label", shown(c.value("label", ""))}, {"enabled", c.value("enabled", true)}};
    if (c.value("toggle-type", "") == "checkmark") entry["checked"] = c["toggle-state"] == 1;
    if (c.contains("children")) entry["children"] = seen(c["children"]);
    out.push_back(entry);
  }
  return out;
}

json model_menu(const std::string& record, bool camera_failed = false) {
  auto session = desktop::tray::parse_session_state(record);
  if (!session || !*session) throw std::runtime_error("not a session record: " + record);
  return seen(desktop::tray::build_menu(**session, vcam::VcamStatus::idle(), camera_failed));
}

// The dbusmenu id of the entry a person sees as `label`, searched through submenus; 0 if none.
int id_of(const json& children, const std::string& label) {
  for (const auto& c : children) {
    if (shown(c.value("label", "")) == label) return c["id"].get<int>();
    if (c.contains("children")) {
      if (const int id = id_of(c["children"], label)) return id;
    }
  }
  return 0;
}

TEST(TrayPanels, AStatusNotifierPanelShowsTheTrayMenuAsTheModelBuildsItAndSendsItsClicks) {
  const auto home = fresh_home("sni");
  Panel panel(home / "panel");
  // The symbolic glyph where an installed copy puts it.
  const auto icons = home / "data/icons";
  fs::create_directories(icons / "hicolor/scalable/apps");
  std::ofstream(icons / "hicolor/scalable/apps/io.vantorel.desktop-symbolic.svg") << "<svg/>";
  // Plasma recolours symbolic icons: it gets the themed name.
  App app(*display, home, {DEV_PAGE, {panel.bus_env(), "XDG_CURRENT_DESKTOP=KDE"}});
  auto& page = app.page();
  record_events(page);

  auto item = panel.read();
  EXPECT_EQ(item["IconName"], "io.vantorel.desktop-symbolic");
  EXPECT_EQ(item["IconThemePath"], icons.string());
  EXPECT_EQ(item["IconPixmap"], json::parse("[[22,22,true],[44,44,true]]")) << "pixel fallback";
  EXPECT_EQ(item["ToolTip"], "Vantorel");
  EXPECT_EQ(item["Status"], "Active");
  EXPECT_EQ(item["ItemIsMenu"], true);
  EXPECT_EQ(seen(item["layout"]["children"]),
            seen(desktop::tray::build_menu(std::nullopt, vcam::VcamStatus::idle())));

  // A live session with awkward names, then the same session busy: each record is the menu.
  for (const std::string& record :
       {std::string(AWKWARD_SESSION),
        std::regex_replace(std::string(AWKWARD_SESSION), std::regex("\"busy\":false"),
                           "\"busy\":true")}) {
    SCOPED_TRACE(record);
    const auto before = panel.read()["revision"].get<int>();
    ASSERT_EQ(page.invoke("tray_update", R"({"state":)" + record + "}")["ok"], true);
    ASSERT_TRUE(eventually([&] { return panel.read()["revision"].get<int>() > before; }, 10s));
    EXPECT_EQ(seen(panel.read()["layout"]["children"]), model_menu(record));
  }

  // Clicks come back as the XEmbed tray's do.
  ASSERT_EQ(page.invoke("tray_update", std::string(R"({"state":)") + AWKWARD_SESSION + "}")["ok"],
            true);
  ASSERT_TRUE(eventually(
      [&] { return id_of(panel.read()["layout"]["children"], "my_persona") != 0; }, 10s));
  auto layout = panel.read()["layout"]["children"];
  panel.click(id_of(layout, "my_persona"));
  ASSERT_TRUE(eventually([&] { return !recorded(page, "__tray").empty(); }, 10s, 200ms));
  EXPECT_EQ(recorded(page, "__tray"),
            (std::vector<std::string>{R"({"action":"persona","personaId":"u"})"}));

  // The dev front end answers with its own record; put the live session back.
  ASSERT_TRUE(front_end_pushed_its_record(page));
  const auto before = panel.read()["revision"].get<int>();
  ASSERT_EQ(page.invoke("tray_update", std::string(R"({"state":)") + AWKWARD_SESSION + "}")["ok"],
            true);
  ASSERT_TRUE(eventually([&] { return panel.read()["revision"].get<int>() > before; }, 10s));

  // A primary click on the icon opens the menu where the panel says it was.
  panel.activate(1100, 20);
  EXPECT_TRUE(eventually([&] { return display->menu_open(); }, 10s, 100ms));
  display->screenshot("tray-sni-activate");
  display->key("Escape");
  ASSERT_TRUE(eventually([&] { return !display->menu_open(); }, 10s, 100ms));

  // "Quit Vantorel" while a session runs asks first; without one it quits.
  panel.click(id_of(layout, "Quit Vantorel"));
  ASSERT_TRUE(
      eventually([&] { return display->windows("Quit Vantorel?").size() == 1; }, 10s, 200ms));
  display->keys(display->windows("Quit Vantorel?")[0], "Escape");
  ASSERT_TRUE(eventually([&] { return display->windows("Quit Vantorel?").empty(); }, 10s, 200ms));
  ASSERT_EQ(page.invoke("tray_update", R"({"state":null})")["ok"], true);
  ASSERT_TRUE(eventually(
      [&] {
        return id_of(panel.read()["layout"]["children"], "Open Vantorel to sign in and start");
      },
      10s));
  panel.click(id_of(panel.read()["layout"]["children"], "Quit Vantorel"));
  EXPECT_EQ(app.process().wait_exit(20s), 0) << app.log();
}

// A session bus that refuses the StatusNotifierItem's name: the app keeps running, without an
// icon, and closing the window quits it as where there is no tray.
TEST(TrayPanels, ABusThatRefusesTheItemLeavesTheAppRunningWithoutAnIcon) {
  const auto home = fresh_home("sni-refused");
  Panel panel(home / "panel", Panel::ItemNames::Refused);
  App app(*display, home, {DEV_PAGE, {panel.bus_env()}});
  auto& page = app.page();
  EXPECT_NE(app.log().find("tray icon: none, the session bus refused it ("), std::string::npos)
      << app.log();
  EXPECT_EQ(page.invoke("vcam_status")["ok"], true) << "start-up ended";
  display->request_close(display->windows("Vantorel").at(0));
  EXPECT_EQ(app.process().wait_exit(20s), 0) << app.log();
  EXPECT_TRUE(display->windows("Vantorel is still running").empty());
}

// The same names in the XEmbed tray's own menu, read off the screen: the persona submenu shows
// each as typed (a tab as a space), with no shortcut marker eaten and no column split off.
TEST(TrayPanels, AnXEmbedTrayShowsAwkwardNamesAsTyped) {
  App app(*display, fresh_home("awkward"), {DEV_PAGE});
  auto& page = app.page();
  ASSERT_EQ(page.invoke("tray_update", std::string(R"({"state":)") + AWKWARD_SESSION + "}")["ok"],
            true);
  display->click_tray();
  display->key("Down Down Right");  // the Persona submenu
  std::string text;
  const bool all = eventually(
      [&] {
        const auto shot = display->screenshot("tray-xembed-awkward-names");
        const auto crop = shot.parent_path() / "tray-xembed-awkward-names-text.png";
        testproc::capture({"convert", shot.string(), "-crop", "700x300+900+0", "-colorspace",
                           "Gray", "-resize", "300%", "-threshold", "60%", crop.string()});
        text = testproc::capture({"tesseract", crop.string(), "-", "--psm", "6"});
        // (OCR does not read runs of underscores; the panel test covers "__x__".)
        for (const char* name : {"Rock & Roll", "my_persona", "tab here", "Salt && Pepper"}) {
          if (text.find(name) == std::string::npos) return false;
        }
        return true;
      },
      10s, 500ms);
  display->key("Escape Escape");
  EXPECT_TRUE(all) << text;
}

// The installed copy in `home`, as people run it: the bundle's own Qt and its Wayland plugins.
fs::path installed_copy(const fs::path& home) {
  const auto installed = home / "Applications/Vantorel.app";
  fs::create_directories(installed.parent_path());
  fs::copy(BUNDLE_DIR, installed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return installed;
}

// Asks the window titled `title` on an X display to close, as its close button would.
void close_on_x(const Display& screen, const std::string& title) {
  screen.request_close(screen.windows(title).at(0));
}

bool shows(const Compositor& wayland, const std::string& title) {
  const auto all = wayland.windows();
  return std::find(all.begin(), all.end(), title) != all.end();
}

// The installed app in a Wayland session: its own window, its notices and dialogs, and the tray
// through a StatusNotifierItem panel, with no complaint from Qt's Wayland client in the log.
TEST(TrayPanels, AWaylandSessionHasTheWindowTheNoticeTheQuitQuestionAndTheTray) {
  const auto home = fresh_home("wayland");
  Compositor wayland(home / "wayland");
  Panel panel(home / "panel");
  auto env = wayland.app_env();
  env.push_back(panel.bus_env());
  env.push_back("XDG_CURRENT_DESKTOP=GNOME");
  const auto installed = installed_copy(home);
  App app(*display, home,
          {DEV_PAGE, env, (installed / "Contents/MacOS/vantorel-desktop").string()});
  auto& page = app.page();
  // It installed its symbolic icon before it made the tray icon: the panel gets the name.
  EXPECT_EQ(panel.read()["IconName"], "io.vantorel.desktop-symbolic");
  EXPECT_NE(app.log().find("windows through wayland"), std::string::npos) << app.log();
  EXPECT_NE(app.log().find("tray icon: a StatusNotifierItem"), std::string::npos);
  EXPECT_EQ(page.eval("document.visibilityState"), "visible");
  ASSERT_TRUE(eventually([&] { return shows(wayland, "Vantorel"); }, 10s)) << app.log();
  fs::create_directories(ARTEFACT_DIR);
  std::ofstream(fs::path(ARTEFACT_DIR) / "tray-wayland-page.png", std::ios::binary)
      << page.screenshot_png();

  // Closing hides the window, and the notice comes once.
  wayland.close("Vantorel");
  ASSERT_TRUE(eventually([&] { return shows(wayland, "Vantorel is still running"); }, 10s))
      << app.log();
  EXPECT_FALSE(shows(wayland, "Vantorel"));
  wayland.close("Vantorel is still running");
  ASSERT_TRUE(eventually([&] { return !shows(wayland, "Vantorel is still running"); }, 10s));
  EXPECT_TRUE(app.process().running());

  // The tray: the menu of a live session, "Open Vantorel", and a primary click on the icon, which
  // opens the window (Wayland lets no app place a menu of its own at a point on the screen).
  ASSERT_EQ(page.invoke("tray_update", std::string(R"({"state":)") + AWKWARD_SESSION + "}")["ok"],
            true);
  // (No PipeWire runs here, so the installed copy's camera may have failed by now.)
  ASSERT_TRUE(eventually(
      [&] {
        const bool failed =
            json::parse(page.invoke("vcam_status")["value"].get<std::string>())["driver"] ==
            "failed";
        return seen(panel.read()["layout"]["children"]) == model_menu(AWKWARD_SESSION, failed);
      },
      10s));
  panel.click(id_of(panel.read()["layout"]["children"], "Open Vantorel"));
  ASSERT_TRUE(eventually([&] { return shows(wayland, "Vantorel"); }, 10s)) << app.log();
  wayland.close("Vantorel");
  ASSERT_TRUE(eventually([&] { return !shows(wayland, "Vantorel"); }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(shows(wayland, "Vantorel is still running")) << "the notice comes once";
  panel.activate(100, 10);
  EXPECT_TRUE(eventually([&] { return shows(wayland, "Vantorel"); }, 10s)) << app.log();

  // Quitting during a session asks first; closing the question keeps the app.
  panel.click(id_of(panel.read()["layout"]["children"], "Quit Vantorel"));
  ASSERT_TRUE(eventually([&] { return shows(wayland, "Quit Vantorel?"); }, 10s)) << app.log();
  wayland.close("Quit Vantorel?");
  ASSERT_TRUE(eventually([&] { return !shows(wayland, "Quit Vantorel?"); }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app.process().running());
  ASSERT_EQ(page.invoke("tray_update", R"({"state":null})")["ok"], true);
  ASSERT_TRUE(eventually(
      [&] {
        return id_of(panel.read()["layout"]["children"], "Open Vantorel to sign in and start") != 0;
      },
      10s));
  panel.click(id_of(panel.read()["layout"]["children"], "Quit Vantorel"));
  EXPECT_EQ(app.process().wait_exit(20s), 0) << app.log();
  stop_running_from(installed);  // its camera daemon

  for (const char* complaint : {"qt.qpa.wayland", "does not support", "position"}) {
    EXPECT_EQ(app.log().find(complaint), std::string::npos) << complaint << "\n" << app.log();
  }
}

// WCAG's relative luminance of an sRGB colour.
double luminance(int rgb) {
  auto channel = [](int v) {
    const double c = v / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel((rgb >> 16) & 0xff) + 0.7152 * channel((rgb >> 8) & 0xff) +
         0.0722 * channel(rgb & 0xff);
}

double contrast(int a, int b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct Pixel {
  int x, y, rgb;
};

// The pixels of a rectangle of a screenshot, with their places on the screen.
std::vector<Pixel> pixels_in(const fs::path& shot, int x, int y, int w, int h) {
  const auto text = testproc::capture({"convert", shot.string(), "-crop",
                                       std::to_string(w) + "x" + std::to_string(h) + "+" +
                                           std::to_string(x) + "+" + std::to_string(y),
                                       "+repage", "-depth", "8", "txt:-"});
  std::vector<Pixel> pixels;
  const std::regex pixel(R"(^(\d+),(\d+):.*#([0-9A-Fa-f]{6}))");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, pixel)) {
      pixels.push_back({x + std::stoi(m[1]), y + std::stoi(m[2]), std::stoi(m[3], nullptr, 16)});
    }
  }
  return pixels;
}

// The tray's pixels around the icon, counted by colour.
std::map<int, int> tray_pixels(const Display& screen, const std::string& name) {
  const auto shot = screen.screenshot(name);
  const auto [x, y, w, h] = screen.tray_geometry();
  std::map<int, int> counts;
  for (const auto& p : pixels_in(shot, x, y, w, h)) ++counts[p.rgb];
  return counts;
}

// The glyph in an XEmbed tray whose panel is black, then white: enough of it stands out at 3:1
// or more against the panel to be seen (a black glyph on the black panel has none). A tray that
// names its icons' colour (`_NET_SYSTEM_TRAY_COLORS`) gets the glyph in that colour.
TEST(TrayPanels, TheGlyphStandsOutOnADarkAndOnALightPanel) {
  struct Case {
    const char* name;
    const char* panel;
    int hint;  // the tray's foreground colour, or -1 for none
  };
  for (const auto& c : {Case{"black", "0x000000", -1}, Case{"white", "0xffffff", -1},
                        Case{"black-with-a-hint", "0x000000", 0xff8000}}) {
    SCOPED_TRACE(c.name);
    Display screen(Display::Tray::None);
    screen.start_tray(c.panel);
    if (c.hint >= 0) screen.set_tray_foreground(c.hint);
    App app(screen, fresh_home(std::string("glyph-") + c.name), {DEV_PAGE});
    app.page();
    std::this_thread::sleep_for(1s);  // the icon draws itself once docked
    const auto counts = tray_pixels(screen, std::string("tray-glyph-on-") + c.name);
    ASSERT_FALSE(counts.empty());
    const int background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                             return a.second < b.second;
                           })->first;
    EXPECT_NEAR(luminance(background), std::string(c.panel) == "0x000000" ? 0.0 : 1.0, 0.02)
        << "the panel";
    int standing_out = 0, in_hint = 0, white = 0;
    for (const auto& [rgb, n] : counts) {
      if (contrast(rgb, background) >= 3.0) standing_out += n;
      // The hint's hue (orange: green half of red, no blue), at any coverage of the panel.
      const int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
      if (c.hint >= 0 && r >= 0x60 && b < 0x20 && std::abs(2 * g - r) < r / 5) in_hint += n;
      if (c.hint >= 0 && r > 0xd0 && g > 0xd0 && b > 0xd0) white += n;
    }
    EXPECT_GE(standing_out, 100) << "pixels at 3:1 against the panel";
    if (c.hint >= 0) {
      EXPECT_GE(in_hint, 60) << "pixels in the tray's colour";
      EXPECT_EQ(white, 0) << "no halo where the tray named the colour";
    }
    screen.stop_tray();
  }
}

// A panel that starts after the app (a slow login, a shell that starts again): the icon moves from
// the X11 tray to the panel's watcher. Whether closing the window hides it follows what the watcher
// says of its hosts as they come, without asking it on close.
TEST(TrayPanels, APanelThatComesLaterGetsTheIconAndClosingFollowsItsHosts) {
  Display screen(Display::Tray::None);
  screen.start_tray("0x000000");
  const auto home = fresh_home("sni-later");
  Panel panel(home / "panel", Panel::ItemNames::Allowed, Panel::Watcher::Later);
  App app(screen, home, {DEV_PAGE, {panel.bus_env()}});
  app.page();
  auto glyph_pixels = [&](const std::string& name) {
    int n = 0;
    for (const auto& [rgb, count] : tray_pixels(screen, name)) {
      if (contrast(rgb, 0x000000) >= 3.0) n += count;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return glyph_pixels("tray-before-the-panel") >= 100; }, 10s, 500ms))
      << "the X11 tray shows the icon while there is no watcher";

  panel.serve(/*hosted=*/false);
  ASSERT_TRUE(eventually(
      [&] {
        try {
          return panel.read()["ToolTip"] == "Vantorel";
        } catch (const std::exception&) {
          return false;
        }
      },
      10s, 200ms))
      << app.log();
  EXPECT_TRUE(eventually([&] { return glyph_pixels("tray-after-the-panel") == 0; }, 10s, 500ms))
      << "the X11 tray's icon is gone";

  // The watcher says a host registered: closing the window now hides it.
  ASSERT_TRUE(eventually(
      [&] { return app.log().find("tray icon: no panel shows it") != std::string::npos; }, 10s))
      << app.log();
  panel.register_host();
  ASSERT_TRUE(eventually(
      [&] { return app.log().find("tray icon: a panel shows it") != std::string::npos; }, 10s))
      << app.log();
  screen.request_close(screen.windows("Vantorel").at(0));
  EXPECT_TRUE(eventually([&] { return screen.windows("Vantorel is still running").size() == 1; },
                         20s, 200ms))
      << app.log();
  EXPECT_TRUE(app.process().running());
}

// A line of text read off the screen, with its box in screen coordinates.
struct TextLine {
  std::string text;
  int x, y, w, h;
};

// The lines of text in a rectangle of a screenshot, as OCR reads them: words read one by one (a
// menu is no page of text), joined into a line when they sit side by side on the same row.
std::vector<TextLine> lines_in(const fs::path& shot, int x, int y, int w, int h,
                               bool light_text = false) {
  constexpr int SCALE = 3, WORD_GAP = 12;
  const auto crop = shot.parent_path() / (shot.stem().string() + "-text.png");
  const auto area = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                    std::to_string(y);
  std::vector<std::string> convert{"convert", shot.string(), "-crop",
                                   area,      "+repage",     "-colorspace",
                                   "Gray",    "-resize",     std::to_string(SCALE * 100) + "%"};
  if (light_text) convert.push_back("-negate");  // OCR reads dark text on light
  // Black and white, with the grey text of disabled entries on the black side.
  convert.insert(convert.end(), {"-threshold", light_text ? "60%" : "80%", crop.string()});
  testproc::capture(convert);
  const auto tsv = testproc::capture({"tesseract", crop.string(), "-", "--psm", "11", "tsv"});
  // level page block paragraph line word left top width height confidence text
  std::vector<TextLine> words;
  std::istringstream rows(tsv);
  for (std::string row; std::getline(rows, row);) {
    std::vector<std::string> cells;
    std::istringstream fields(row);
    for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
    if (cells.size() < 12 || cells[0] != "5" ||
        cells[11].find_first_not_of(' ') == std::string::npos) {
      continue;
    }
    words.push_back({cells[11], x + std::stoi(cells[6]) / SCALE, y + std::stoi(cells[7]) / SCALE,
                     std::stoi(cells[8]) / SCALE, std::stoi(cells[9]) / SCALE});
  }
  std::sort(words.begin(), words.end(), [](const TextLine& a, const TextLine& b) {
    return std::tie(a.x, a.y) < std::tie(b.x, b.y);
  });
  std::vector<TextLine> lines;
  for (const auto& word : words) {
    const int middle = word.y + word.h / 2;
    auto line = std::find_if(lines.begin(), lines.end(), [&](const TextLine& l) {
      const int gap = word.x - (l.x + l.w);
      return std::abs(l.y + l.h / 2 - middle) <= std::max(l.h, word.h) / 2 && gap >= -2 &&
             gap <= WORD_GAP;
    });
    if (line == lines.end()) {
      lines.push_back(word);
      continue;
    }
    line->text += " " + word.text;
    const int bottom = std::max(line->y + line->h, word.y + word.h);
    line->w = word.x + word.w - line->x;
    line->y = std::min(line->y, word.y);
    line->h = bottom - line->y;
  }
  return lines;
}

// waybar, a StatusNotifierItem panel that draws a themed icon exactly as its file is, as a bar at
// the top of a compositor's output in the given colour. It brings its own watcher, and runs as the
// user of `home` does: it finds the icons the app installs there.
class Waybar {
 public:
  static constexpr int HEIGHT = 32;
  Waybar(const Compositor& wayland, const std::string& bus_env, const fs::path& home,
         const std::string& background)
      : dir_(home / "waybar") {
    const auto& dir = dir_;
    fs::create_directories(dir);
    std::ofstream(dir / "config.json")
        << R"({"layer": "top", "position": "top", "height": )" << HEIGHT
        << R"(, "modules-right": ["tray"], "tray": {"icon-size": 22, "spacing": 8}})";
    std::ofstream(dir / "style.css") << "* { font-family: \"DejaVu Sans\"; font-size: 13px; }\n"
                                     << "window#waybar { background: " << background << "; }\n";
    auto env = wayland.client_env();
    env.insert(env.end(), {bus_env, "HOME=" + home.string(), "XDG_CONFIG_HOME=" + dir.string(),
                           "XDG_DATA_HOME=" + (home / "data").string()});
    process_ = std::make_unique<testproc::Process>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "--", "waybar", "-c",
                                 (dir / "config.json").string(), "-s",
                                 (dir / "style.css").string()},
        (dir / "waybar.log").string(), env);
  }
  [[nodiscard]] std::string log() const { return process_->output(); }

 private:
  fs::path dir_;
  std::unique_ptr<testproc::Process> process_;
};

// Where a bar shows the icon, and how many of its pixels stand out at 3:1 against the bar.
struct BarIcon {
  int x = 0, y = 0, standing_out = 0;
};

// The icon on a bar of `width` × `height` at the top of a screenshot, right of `from`: whatever
// differs from the bar's own colour (the most common one), and from the `bare` screenshot (the bar
// before the app ran) where there is one.
BarIcon icon_on_bar(const fs::path& shot, int from, int width, int height,
                    const fs::path& bare = {}) {
  const auto pixels = pixels_in(shot, from, 0, width - from, height);
  std::map<int, int> counts;
  for (const auto& p : pixels) ++counts[p.rgb];
  if (counts.empty()) return {};
  const int background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                           return a.second < b.second;
                         })->first;
  std::vector<Pixel> before;
  if (!bare.empty()) before = pixels_in(bare, from, 0, width - from, height);
  int x0 = width, y0 = height, x1 = -1, y1 = -1;
  BarIcon icon;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const auto& p = pixels[i];
    if (p.rgb == background || (i < before.size() && before[i].rgb == p.rgb)) continue;
    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    if (contrast(p.rgb, background) >= 3.0) ++icon.standing_out;
  }
  if (x1 < 0) return {};
  icon.x = (x0 + x1) / 2;
  icon.y = (y0 + y1) / 2;
  return icon;
}

// A screen a test looks at and clicks on: X11 or a Wayland compositor.
struct Screen {
  std::function<fs::path(const std::string&)> screenshot;
  std::function<void(int, int)> point, click;
  bool light_menus = false;  // whether menus have light text on a dark ground
};

Screen screen_of(Compositor& wayland) {
  return {[&](const std::string& name) { return wayland.screenshot(name); },
          [&](int x, int y) { wayland.point(x, y); }, [&](int x, int y) { wayland.click(x, y); }};
}

bool has_line(const std::vector<TextLine>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const TextLine& l) { return l.text == text; });
}

// The menu's lines in `area` (x, y, width, height), once `wanted` are among them (the menu opens
// after its click).
std::vector<TextLine> menu_lines(const Screen& screen, const std::string& name,
                                 const std::vector<std::string>& wanted,
                                 const std::array<int, 4>& area) {
  std::vector<TextLine> lines;
  eventually(
      [&] {
        const auto shot = screen.screenshot(name);
        lines = lines_in(shot, area[0], area[1], area[2], area[3], screen.light_menus);
        return std::all_of(wanted.begin(), wanted.end(),
                           [&](const std::string& text) { return has_line(lines, text); });
      },
      6s, 500ms);
  return lines;
}

std::string all_text(const std::vector<TextLine>& lines) {
  std::string text;
  for (const auto& l : lines) text += l.text + "\n";
  return text;
}

// Clicks the line that reads exactly `text`; false if there is none.
bool click_line(const Screen& screen, const std::vector<TextLine>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.text == text) {
      screen.click(l.x + l.w / 2, l.y + l.h / 2);
      return true;
    }
  }
  return false;
}

// A real panel at the top of a screen, and the screen's windows as a person handles them.
struct RealPanel {
  Screen screen;
  int width, height;             // the bar's
  std::array<int, 4> menu_area;  // where its menu opens: x, y, width, height
  std::array<int, 2> away;       // a point away from the icon and its menu: a click closes the menu
  bool submenus_open_on_click;   // (or when the pointer rests on them)
  const char* icon_kind;         // what the app's log says it gave the panel
  std::function<bool(const std::string&)> shows;
  std::function<void(const std::string&)> close;
  std::function<std::string()> log;  // the panel's
  fs::path bare;                     // a screenshot of the screen before the app ran, or none
  int tray_from = 0;  // where on the bar its tray begins (the icon is looked for right of it)
};

// What a person does with the installed app's icon on a real panel: it stands out at 3:1 against
// the bar, a click opens its menu, and "Quit Vantorel" quits. With `whole_menu`, also a live
// session's menu (the Persona submenu shows awkward names as typed), and "Open Vantorel" bringing
// back the window that closing hid.
void use_the_tray(const RealPanel& panel, App& app, const std::string& shots, bool whole_menu) {
  auto& page = app.page();
  const auto& screen = panel.screen;
  BarIcon icon;
  ASSERT_TRUE(eventually(
      [&] {
        icon = icon_on_bar(screen.screenshot(shots + "-icon"), panel.tray_from, panel.width,
                           panel.height, panel.bare);
        return icon.standing_out >= 60;
      },
      20s, 500ms))
      << icon.standing_out << " pixels at 3:1 against the bar\n"
      << app.log() << panel.log();
  EXPECT_NE(app.log().find(panel.icon_kind), std::string::npos) << app.log();

  // A click on the icon opens the menu; a click the panel missed is made again, as a person would.
  auto open_menu = [&](const std::string& name, const std::vector<std::string>& wanted) {
    std::vector<TextLine> lines;
    for (int attempt = 0; attempt < 3; ++attempt) {
      screen.click(icon.x, icon.y);
      lines = menu_lines(screen, name, wanted, panel.menu_area);
      if (std::all_of(wanted.begin(), wanted.end(),
                      [&](const std::string& text) { return has_line(lines, text); })) {
        break;
      }
    }
    return lines;
  };
  auto lines = open_menu(shots + "-menu",
                         {"Open Vantorel to sign in and start", "Open Vantorel", "Quit Vantorel"});
  EXPECT_TRUE(has_line(lines, "Open Vantorel to sign in and start")) << all_text(lines);
  ASSERT_TRUE(has_line(lines, "Quit Vantorel")) << all_text(lines) << panel.log();

  const auto [away_x, away_y] = panel.away;
  if (whole_menu) {
    screen.click(away_x, away_y);  // the menu closes
    // A live session with awkward names: the Persona submenu shows them as typed.
    ASSERT_EQ(page.invoke("tray_update", std::string(R"({"state":)") + AWKWARD_SESSION + "}")["ok"],
              true);
    std::this_thread::sleep_for(500ms);
    lines = open_menu(shots + "-live-menu", {"Session: live", "Persona", "Open Vantorel"});
    EXPECT_TRUE(has_line(lines, "Session: live")) << all_text(lines);
    EXPECT_EQ(all_text(lines).find("sign in"), std::string::npos)
        << "an entry kept its signed-out text\n"
        << all_text(lines);
    const auto persona = std::find_if(lines.begin(), lines.end(),
                                      [](const TextLine& l) { return l.text == "Persona"; });
    ASSERT_NE(persona, lines.end()) << all_text(lines);
    if (panel.submenus_open_on_click) {
      screen.click(persona->x + persona->w / 2, persona->y + persona->h / 2);
    } else {
      screen.point(persona->x + persona->w / 2, persona->y + persona->h / 2);
    }
    // (OCR does not read runs of underscores, and it takes a small "s" for a capital one now and
    // then; the stand-in panel's test covers "__x__" and the letters' case.)
    const std::vector<std::string> names{"Rock & Roll", "my_persona", "tab here", "Salt && Pepper"};
    auto folded = [](std::string text) {
      std::transform(text.begin(), text.end(), text.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      return text;
    };
    auto all_shown = [&] {
      return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return folded(all_text(lines)).find(folded(name)) != std::string::npos;
      });
    };
    eventually(
        [&] {
          const auto& [x, y, w, h] = panel.menu_area;
          lines = lines_in(screen.screenshot(shots + "-personas"), x, y, w, h, screen.light_menus);
          return all_shown();
        },
        10s, 500ms);
    EXPECT_TRUE(all_shown()) << all_text(lines);
    screen.click(away_x, away_y);

    // Closed, the window hides: "Open Vantorel" on the panel's menu brings it back.
    ASSERT_TRUE(eventually([&] { return panel.shows("Vantorel"); }, 10s)) << app.log();
    panel.close("Vantorel");
    ASSERT_TRUE(eventually([&] { return panel.shows("Vantorel is still running"); }, 10s))
        << app.log();
    panel.close("Vantorel is still running");
    ASSERT_TRUE(eventually([&] { return !panel.shows("Vantorel is still running"); }, 10s));
    EXPECT_FALSE(panel.shows("Vantorel"));
    lines = open_menu(shots + "-open", {"Open Vantorel"});
    ASSERT_TRUE(click_line(screen, lines, "Open Vantorel")) << all_text(lines);
    EXPECT_TRUE(eventually([&] { return panel.shows("Vantorel"); }, 10s)) << app.log();
    ASSERT_EQ(page.invoke("tray_update", R"({"state":null})")["ok"], true);
    std::this_thread::sleep_for(500ms);
    lines = open_menu(shots + "-quit", {"Quit Vantorel"});
  }
  ASSERT_TRUE(click_line(screen, lines, "Quit Vantorel")) << all_text(lines);
  EXPECT_EQ(app.process().wait_exit(20s), 0) << app.log();
}

struct PanelColour {
  const char* name;
  const char* background;
  bool whole_menu;  // the session's menu and every action, or only the icon and "Quit"
};
constexpr PanelColour DARK{"dark", "#202020", true}, LIGHT{"light", "#f0f0f0", false};

// The installed app on waybar, a real panel that recolours nothing, with a dark bar and a light
// one.
TEST(RealPanels, WaybarShowsTheIconOnDarkAndLightBarsAndItsMenuWorks) {
  for (const auto& c : {DARK, LIGHT}) {
    SCOPED_TRACE(c.name);
    const auto home = fresh_home(std::string("waybar-") + c.name);
    Panel bus(home / "bus", Panel::ItemNames::Allowed, Panel::Watcher::Later);
    Compositor wayland(home / "wayland");
    Waybar bar(wayland, bus.bus_env(), home, c.background);
    auto env = wayland.app_env();
    env.insert(env.end(), {bus.bus_env(), "XDG_CURRENT_DESKTOP=sway"});
    const auto installed = installed_copy(home);
    App app(*display, home,
            {DEV_PAGE, env, (installed / "Contents/MacOS/vantorel-desktop").string()});
    use_the_tray({.screen = screen_of(wayland),
                  .width = Compositor::WIDTH,
                  .height = Waybar::HEIGHT,
                  .menu_area = {Compositor::WIDTH - 900, 0, 900, 500},  // over the bar
                  .away = {100, Waybar::HEIGHT / 2},
                  .submenus_open_on_click = false,
                  .icon_kind = "the glyph with its halo",
                  .shows = [&](const std::string& title) { return shows(wayland, title); },
                  .close = [&](const std::string& title) { wayland.close(title); },
                  .log = [&] { return bar.log(); }},
                 app, std::string("waybar-") + c.name, c.whole_menu);
    stop_running_from(installed);  // its camera daemon
    fs::remove_all(installed);     // a copy of the bundle for each case
  }
}

// Whether a connection owns `name` on the bus that `bus_env` (DBUS_SESSION_BUS_ADDRESS=…) names.
bool has_owner(const std::string& bus_env, const std::string& name) {
  return testproc::capture({"dbus-send", "--bus=" + bus_env.substr(bus_env.find('=') + 1),
                            "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", "string:" + name})
             .find("boolean true") != std::string::npos;
}

// xfce4-panel with its status tray plugin on an X display, a bar at the top in the given colour,
// as the user of `home` runs it. Its settings live in xfconf; the plugin hosts StatusNotifierItems
// (it brings its own watcher) and XEmbed icons alike.
class XfcePanel {
 public:
  static constexpr int HEIGHT = 32;
  XfcePanel(const Display& screen, const std::string& bus_env, const fs::path& home,
            const std::string& background)
      : dir_(home / "xfce") {
    const auto settings = dir_ / "config/xfce4/xfconf/xfce-perchannel-xml";
    fs::create_directories(settings);
    std::ofstream xml(settings / "xfce4-panel.xml");
    xml << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value=")"
        << HEIGHT << R"("/>
      <property name="background-style" type="uint" value="1"/>
      <property name="background-rgba" type="array">)";
    for (int i = 0; i < 3; ++i) {
      xml << R"(<value type="double" value=")"
          << std::stoi(background.substr(1 + 2 * i, 2), nullptr, 16) / 255.0 << R"("/>)";
    }
    xml << R"(<value type="double" value="1"/></property>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
    xml.close();
    const std::vector<std::string> env{bus_env,
                                       "DISPLAY=" + screen.name(),
                                       "HOME=" + home.string(),
                                       "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                       "XDG_DATA_HOME=" + (home / "data").string(),
                                       "XDG_CURRENT_DESKTOP=XFCE"};
    // The settings daemon first, so that it reads this folder (the bus would start it with its
    // own environment).
    settings_ = std::make_unique<testproc::Process>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "--",
                                 "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"},
        (dir_ / "xfconfd.log").string(), env);
    if (!eventually([&] { return has_owner(bus_env, "org.xfce.Xfconf"); }, 10s, 100ms)) {
      throw std::runtime_error("xfconfd did not start:\n" + settings_->output());
    }
    process_ = std::make_unique<testproc::Process>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "--", "xfce4-panel",
                                 "--disable-wm-check"},
        (dir_ / "panel.log").string(), env);
  }
  [[nodiscard]] std::string log() const { return process_->output(); }

 private:
  fs::path dir_;
  std::unique_ptr<testproc::Process> settings_, process_;
};

// The installed app on xfce4-panel, on a dark and a light bar. With no window manager, the app's
// window would cover the bar and the menus: before each screenshot the bar is raised, as a window
// manager keeps a panel on top, and the window is moved aside.
TEST(RealPanels, XfcePanelShowsTheIconOnDarkAndLightBarsAndItsMenuWorks) {
  for (const auto& c : {DARK, LIGHT}) {
    SCOPED_TRACE(c.name);
    const auto home = fresh_home(std::string("xfce-") + c.name);
    Display screen(Display::Tray::None);
    Panel bus(home / "bus", Panel::ItemNames::Allowed, Panel::Watcher::Later);
    XfcePanel bar(screen, bus.bus_env(), home, c.background);
    const auto installed = installed_copy(home);
    App app(screen, home,
            {DEV_PAGE,
             {bus.bus_env(), "XDG_CURRENT_DESKTOP=XFCE"},
             (installed / "Contents/MacOS/vantorel-desktop").string()});
    use_the_tray({.screen = {[&](const std::string& name) {
                               screen.raise("xfce4-panel");
                               for (const auto window : screen.windows("Vantorel")) {
                                 screen.move(window, 950, 400);
                               }
                               return screen.screenshot(name);
                             },
                             [&](int x, int y) { screen.point(x, y); },
                             [&](int x, int y) { screen.click(x, y); }},
                  .width = 1600,
                  .height = XfcePanel::HEIGHT,
                  .menu_area = {0, XfcePanel::HEIGHT, 900, 500},
                  .away = {1500, XfcePanel::HEIGHT / 2},
                  .submenus_open_on_click = false,
                  .icon_kind = "the glyph with its halo",
                  .shows = [&](const std::string& title) { return !screen.windows(title).empty(); },
                  .close = [&](const std::string& title) { close_on_x(screen, title); },
                  .log = [&] { return bar.log(); }},
                 app, std::string("xfce-") + c.name, c.whole_menu);
    stop_running_from(installed);
    fs::remove_all(installed);
  }
}

// GNOME Shell as a headless Wayland compositor with one virtual monitor, and the AppIndicator
// extension that makes its top bar a StatusNotifierItem host (and brings the watcher). It runs on
// the session bus given, with a bus of its own standing in for the system bus, where a stand-in
// logind answers. A light bar is an extension's style sheet, as a theme would make it. Its pointer
// and screenshots go through its own D-Bus services (gnome_shell.py).
class GnomeShell {
 public:
  static constexpr int WIDTH = 1280, HEIGHT = 800, BAR = 32;
  GnomeShell(const std::string& bus_env, const fs::path& home, bool light_bar)
      : dir_(home / "gnome") {
    const auto runtime = dir_ / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::vector<std::string> extensions{"'ubuntu-appindicators@ubuntu.com'"};
    if (light_bar) {
      const auto light = home / "data/gnome-shell/extensions/light-bar@vantorel.test";
      fs::create_directories(light);
      std::ofstream(light / "metadata.json")
          << R"({"uuid": "light-bar@vantorel.test", "name": "Light bar",)"
          << R"( "description": "A light top bar", "shell-version": ["43", "44"]})";
      std::ofstream(light / "extension.js")
          << "function init() { return { enable() {}, disable() {} }; }\n";
      std::ofstream(light / "stylesheet.css")
          << "#panel { background-color: #f0f0f0; }\n#panel .panel-button { color: #202020; }\n";
      extensions.push_back("'light-bar@vantorel.test'");
    }
    fs::create_directories(dir_ / "config/glib-2.0/settings");
    std::ofstream settings(dir_ / "config/glib-2.0/settings/keyfile");
    settings << "[org/gnome/shell]\nenabled-extensions=[";
    for (std::size_t i = 0; i < extensions.size(); ++i) {
      settings << (i ? ", " : "") << extensions[i];
    }
    settings << "]\n";
    settings.close();

    const std::string system = "unix:path=" + (dir_ / "system").string();
    system_bus_ = std::make_unique<testproc::Process>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "--", "dbus-daemon", "--session",
                                 "--nofork", "--address=" + system},
        (dir_ / "system-bus.log").string());
    if (!eventually([&] { return fs::exists(dir_ / "system"); }, 10s, 50ms)) {
      throw std::runtime_error("the system bus did not start:\n" + system_bus_->output());
    }
    logind_ = std::make_unique<testproc::Process>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/python3", "-m",
                                 "dbusmock", "--system", "--template", "logind"},
        (dir_ / "logind.log").string(),
        std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + system});
    if (!eventually([&] { return has_owner("=" + system, "org.freedesktop.login1"); }, 20s,
                    100ms)) {
      throw std::runtime_error("the stand-in logind did not start:\n" + logind_->output());
    }
    env_ = {bus_env,
            "DBUS_SYSTEM_BUS_ADDRESS=" + system,
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "GSETTINGS_BACKEND=keyfile",
            "DISPLAY=",
            "WAYLAND_DISPLAY="};
    shell_ = std::make_unique<testproc::Process>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "--", "gnome-shell",
                                 "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                 std::to_string(WIDTH) + "x" + std::to_string(HEIGHT)},
        (dir_ / "shell.log").string(), env_);
    if (!eventually([&] { return has_owner(bus_env, "org.kde.StatusNotifierWatcher"); }, 60s,
                    200ms)) {
      throw std::runtime_error("GNOME Shell's tray did not start:\n" + shell_->output());
    }
    eyes_ = std::make_unique<testproc::Process>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/python3",
                                 GNOME_SHELL_SCRIPT, "serve", (dir_ / "eyes.sock").string(),
                                 std::to_string(WIDTH), std::to_string(HEIGHT)},
        (dir_ / "eyes.log").string(), env_);
    if (!eventually([&] { return eyes_->output().find("ready") != std::string::npos; }, 20s,
                    50ms)) {
      throw std::runtime_error("the screenshot and pointer helper did not start:\n" +
                               eyes_->output());
    }
  }
  // A screen of this shell, its menus light text on dark.
  Screen screen() {
    return {[this](const std::string& name) {
              fs::create_directories(ARTEFACT_DIR);
              const auto path = fs::path(ARTEFACT_DIR) / (name + ".png");
              send({"screenshot", path.string()});
              return path;
            },
            [this](int x, int y) {
              send({"move", std::to_string(x), std::to_string(y)});
            },
            [this](int x, int y) {
              send({"move", std::to_string(x), std::to_string(y)});
              std::this_thread::sleep_for(100ms);
              send({"click"});
            },
            true};
  }
  [[nodiscard]] std::string log() const { return shell_->output(); }

 private:
  void send(const std::vector<std::string>& command) const {
    std::vector<std::string> argv{"/usr/bin/python3", GNOME_SHELL_SCRIPT, "send",
                                  (dir_ / "eyes.sock").string()};
    argv.insert(argv.end(), command.begin(), command.end());
    const auto answer = testproc::capture(argv, env_);
    if (answer.find("ok") != 0) throw std::runtime_error("GNOME Shell: " + answer);
  }
  fs::path dir_;
  std::vector<std::string> env_;
  std::unique_ptr<testproc::Process> system_bus_, logind_, shell_, eyes_;
};

// The installed app on GNOME Shell's top bar, dark as it comes and light as a theme may make it.
// The app's windows are on an X display of their own; the tray lives on the session bus alone.
TEST(RealPanels, GnomeShellShowsTheIconOnDarkAndLightBarsAndItsMenuWorks) {
  for (const auto& c : {DARK, LIGHT}) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("gnome-") + c.name;
    const auto home = fresh_home(name);
    Display screen(Display::Tray::None);
    Panel bus(home / "bus", Panel::ItemNames::Allowed, Panel::Watcher::Later);
    GnomeShell shell(bus.bus_env(), home, /*light_bar=*/std::string(c.name) == "light");
    auto eyes = shell.screen();
    // The bar as it is before the app: the clock, the screen-sharing sign of the pointer's
    // session and the system menu are not the icon.
    std::this_thread::sleep_for(2s);
    const auto bare = eyes.screenshot(name + "-bare");
    const auto installed = installed_copy(home);
    App app(screen, home,
            {DEV_PAGE,
             {bus.bus_env(), "XDG_CURRENT_DESKTOP=ubuntu:GNOME"},
             (installed / "Contents/MacOS/vantorel-desktop").string()});
    use_the_tray({.screen = eyes,
                  .width = GnomeShell::WIDTH,
                  .height = GnomeShell::BAR,
                  .menu_area = {GnomeShell::WIDTH - 700, GnomeShell::BAR, 700, 600},
                  .away = {200, 600},
                  .submenus_open_on_click = true,
                  .icon_kind = "a symbolic icon the panel recolours",
                  .shows = [&](const std::string& title) { return !screen.windows(title).empty(); },
                  .close = [&](const std::string& title) { close_on_x(screen, title); },
                  .log = [&] { return shell.log(); },
                  .bare = bare,
                  .tray_from = GnomeShell::WIDTH * 2 / 3},  // right of the clock
                 app, name, c.whole_menu);
    stop_running_from(installed);
    fs::remove_all(installed);
  }
}

}  // namespace
}  // namespace shelltest
