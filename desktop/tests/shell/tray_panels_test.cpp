// The tray icon on the panels people use: a StatusNotifierItem panel (read over D-Bus the way KDE
// Plasma or GNOME's AppIndicator extension read it), and XEmbed trays with a dark and a light
// panel, where the glyph must stand out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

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
  App app(*display, home, {DEV_PAGE, {panel.bus_env()}});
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
  // The installed copy, as people run it: the bundle's own Qt and its Wayland plugins.
  const auto installed = home / "Applications/Vantorel.app";
  fs::create_directories(installed.parent_path());
  fs::copy(BUNDLE_DIR, installed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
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

// The tray's pixels around the icon, counted by colour.
std::map<int, int> tray_pixels(const Display& screen, const std::string& name) {
  const auto shot = screen.screenshot(name);
  const auto [x, y, w, h] = screen.tray_geometry();
  const auto pixels = testproc::capture({"convert", shot.string(), "-crop",
                                         std::to_string(w) + "x" + std::to_string(h) + "+" +
                                             std::to_string(x) + "+" + std::to_string(y),
                                         "+repage", "-depth", "8", "txt:-"});
  std::map<int, int> counts;
  const std::regex hex("#([0-9A-Fa-f]{6})");
  std::istringstream lines(pixels);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, hex)) ++counts[std::stoi(m[1], nullptr, 16)];
  }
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

}  // namespace
}  // namespace shelltest
