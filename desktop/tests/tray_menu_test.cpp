/*
 * Follows a session record from its JSON text to the tray menu built from it, and checks the small
 * text and icon decisions beside it. parse_session_state gives a result within a result: the outer
 * one fails on bad input, and the inner one is empty when the text is null, which means signed
 * out. build_menu combines that record with the camera status into a list of entries, where the
 * persona submenu holds entries of its own. The tests share no state, but several read the menu by
 * position, so a change to its layout has to be carried into those indexes.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "tray/icon_choice.hpp"
#include "tray/menu.hpp"

namespace desktop::tray {
namespace {

using Kind = MenuEntry::Kind;

TEST(SessionState, ReadsRecordsStrictly) {
  struct Case {
    const char* name;
    const char* json;
    bool valid;
  };
  // Only busy and personas are required; status and activePersonaId may be missing or null. Values
  // are not converted, so the text "false" is no boolean. The active id is not checked against the
  // list: the full row names p2 while only p1 exists, and it is still valid.
  const Case cases[] = {
      {"minimal", R"({"busy":false,"personas":[]})", true},
      {"full",
       R"({"status":"live","busy":true,"activePersonaId":"p2","personas":[{"id":"p1","name":"A"}]})",
       true},
      {"nulls", R"({"status":null,"busy":false,"activePersonaId":null,"personas":[]})", true},
      {"unknown keys", R"({"busy":false,"personas":[{"id":"a","name":"A","x":1}],"extra":[1]})",
       true},
      {"missing busy", R"({"personas":[]})", false},
      {"missing personas", R"({"busy":false})", false},
      {"busy as text", R"({"busy":"false","personas":[]})", false},
      {"personas as object", R"({"busy":false,"personas":{}})", false},
      {"status as number", R"({"status":1,"busy":false,"personas":[]})", false},
      {"persona without name", R"({"busy":false,"personas":[{"id":"a"}]})", false},
      {"persona id as number", R"({"busy":false,"personas":[{"id":1,"name":"A"}]})", false},
      {"duplicate key", R"({"busy":false,"busy":true,"personas":[]})", false},
      {"duplicate key in a persona",
       R"({"busy":false,"personas":[{"id":"a","id":"b","name":"A"}]})", false},
      {"array", R"([])", false},
      {"not json", R"({"busy":)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_session_state(c.json);
    EXPECT_EQ(parsed.has_value(), c.valid) << (parsed ? "" : parsed.error().message);
    if (parsed) {
      // A valid object must produce a record, because an empty inner value is reserved for the
      // text null.
      EXPECT_TRUE(parsed->has_value());
    }
  }
  auto signed_out = parse_session_state("null");
  ASSERT_TRUE(signed_out);
  EXPECT_FALSE(signed_out->has_value());
}

// A long persona list is no reason to lose the session: the record is kept whole (the quit
// confirmation and the updater read its status) and only the menu is bounded.
TEST(SessionState, KeepsALongPersonaListAndTheMenuShowsTheFirstOnes) {
  // Builds a live session with the ids p0 up to p(count - 1).
  auto record = [](std::size_t count) {
    std::string json = R"({"status":"live","busy":false,"activePersonaId":"p150","personas":[)";
    for (std::size_t i = 0; i < count; ++i) {
      json += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) + R"(","name":"P"})";
    }
    return json + "]}";
  };
  auto whole = parse_session_state(record(50'000));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ((*whole)->personas.size(), 50'000u);
  EXPECT_EQ((*whole)->status, "live");

  struct Case {
    std::size_t count;
    std::size_t entries;  // "None", the personas shown, and "…" when some are left out
  };
  // With a limit of N, N personas give N + 1 entries because of None. One persona more adds only
  // the line with the dots, giving N + 2, and 50,000 personas give the same N + 2.
  for (auto [count, entries] :
       {Case{MAX_MENU_PERSONAS, MAX_MENU_PERSONAS + 1},
        Case{MAX_MENU_PERSONAS + 1, MAX_MENU_PERSONAS + 2}, Case{50'000, MAX_MENU_PERSONAS + 2}}) {
    SCOPED_TRACE(count);
    const Menu menu = build_menu(**parse_session_state(record(count)), vcam::VcamStatus::idle());
    // The submenu is fifth because a live session has a single action before it, after two text
    // lines and a separator. Backstage has two actions, which would move it to index 5.
    const auto& personas = menu[4].entries;
    ASSERT_EQ(personas.size(), entries);
    // None takes index 0, so persona i sits at i + 1 and the last one shown is p(N - 1) at index
    // N.
    EXPECT_EQ(personas[MAX_MENU_PERSONAS].id, "persona:p" + std::to_string(MAX_MENU_PERSONAS - 1));
    if (count > MAX_MENU_PERSONAS) {
      // The line is disabled, and its id lacks the colon that marks a persona choice.
      EXPECT_EQ(personas.back(), (MenuEntry{Kind::Item, "persona-more", "\u2026", false}));
    }
  }
}

// Unwraps both layers without checking them, so it may only be given a valid record and not the
// text null.
SessionState session(const char* json) {
  return **parse_session_state(json);
}

// Looks through the menu and one level of submenus and returns the first match, or null. The
// pointer refers into the menu that was passed, so that menu must be a named variable that
// outlives it and is not reassigned meanwhile.
const MenuEntry* find(const Menu& menu, const std::string& id) {
  for (const auto& e : menu) {
    if (e.id == id) return &e;
    for (const auto& sub : e.entries) {
      if (sub.id == id) return &sub;
    }
  }
  return nullptr;
}

TEST(TrayMenu, SignedOutLayoutHasNoCameraLine) {
  // The camera is passed as streaming on purpose: its line is then missing because there is no
  // session, not because the camera has nothing to report.
  const Menu menu = build_menu(std::nullopt, vcam::VcamStatus::streaming(1, 1));
  ASSERT_EQ(menu.size(), 4u);
  // The values are kind, id, text, enabled, checked and shortcut; those left out keep their
  // defaults.
  EXPECT_EQ(menu[0], (MenuEntry{Kind::Item, "info", "Open Vantorel to sign in and start", false}));
  EXPECT_EQ(menu[1].kind, Kind::Separator);
  EXPECT_EQ(menu[2], (MenuEntry{Kind::Item, "open", "Open Vantorel", true}));
  EXPECT_EQ(menu[3], (MenuEntry{Kind::Item, "quit", "Quit Vantorel", true, false, "CmdOrCtrl+Q"}));
}

TEST(TrayMenu, LiveSessionWithPersonas) {
  const char* live =
      R"({"status":"live","busy":false,"activePersonaId":"p2","personas":[{"id":"p1","name":"Ada"},{"id":"p2","name":"Bo"}]})";
  const Menu menu = build_menu(session(live), vcam::VcamStatus::streaming(1920, 1080));
  std::vector<std::string> ids;
  for (const auto& e : menu) ids.push_back(e.id);
  // Separators have an empty id, which is why two entries in this list are blank.
  EXPECT_EQ(ids, (std::vector<std::string>{"info", "info-cam", "", "stop", "personas", "", "open",
                                           "quit"}));
  EXPECT_EQ(menu[0].text, "Session: live");
  EXPECT_EQ(menu[1].text, "Vantorel Camera: showing your persona");
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_FALSE(menu[1].enabled);
  EXPECT_EQ(menu[3], (MenuEntry{Kind::Item, "stop", "End Stream", true}));
  // This refers into the first menu, which must stay alive until the busy menu is compared with it
  // at the end.
  const auto& personas = menu[4];
  EXPECT_EQ(personas.kind, Kind::Submenu);
  EXPECT_EQ(personas.text, "Persona");
  EXPECT_TRUE(personas.enabled);
  ASSERT_EQ(personas.entries.size(), 3u);
  EXPECT_EQ(personas.entries[0],
            (MenuEntry{Kind::Check, "persona:", "None (original face)", true, false}));
  EXPECT_EQ(personas.entries[1], (MenuEntry{Kind::Check, "persona:p1", "Ada", true, false}));
  EXPECT_EQ(personas.entries[2], (MenuEntry{Kind::Check, "persona:p2", "Bo", true, true}));

  // Busy: the session line says so and the actions are disabled; the personas are untouched.
  const Menu busy = build_menu(
      session(
          R"({"status":"live","busy":true,"activePersonaId":"p2","personas":[{"id":"p1","name":"Ada"},{"id":"p2","name":"Bo"}]})"),
      vcam::VcamStatus::streaming(1920, 1080));
  EXPECT_EQ(busy[0].text, "Session: working\u2026");
  EXPECT_FALSE(busy[3].enabled);
  // Compares the whole submenu, nested entries and check marks included, so being busy may not
  // change any part of it.
  EXPECT_EQ(busy[4], personas);
}

TEST(TrayMenu, LinesAndActionsFollowTheSessionPhase) {
  struct Case {
    const char* json;
    const char* line;
    std::vector<std::pair<std::string, std::string>> actions;
    bool personas_enabled;
  };
  // A session that is idle still offers stop, but under the name Leave Queue. Status texts are
  // matched exactly, so Live with a capital falls back to off in the same way as ended or no
  // status at all.
  const Case cases[] = {
      {R"({"status":"backstage","busy":false,"personas":[{"id":"a","name":"A"}]})",
       "Session: backstage",
       {{"go_live", "Go Live"}, {"stop", "Stop Session"}},
       true},
      {R"({"status":"idle","busy":false,"personas":[{"id":"a","name":"A"}]})",
       "Session: waiting for a GPU\u2026",
       {{"stop", "Leave Queue"}},
       false},
      {R"({"status":"Live","busy":false,"personas":[]})",
       "Session: off",
       {{"start", "Start Session"}},
       false},
      {R"({"status":"ended","busy":false,"personas":[]})",
       "Session: off",
       {{"start", "Start Session"}},
       false},
      {R"({"busy":false,"personas":[]})", "Session: off", {{"start", "Start Session"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Menu menu = build_menu(session(c.json), vcam::VcamStatus::idle());
    EXPECT_EQ(menu[0].text, c.line);
    std::vector<std::pair<std::string, std::string>> actions;
    // Actions start after the two text lines and the separator. The persona submenu follows them
    // and ends the loop because it is not a plain item; without it the index would run on into
    // later entries.
    for (std::size_t i = 3; menu[i].kind == Kind::Item; ++i)
      actions.emplace_back(menu[i].id, menu[i].text);
    EXPECT_EQ(actions, c.actions);
    const auto* personas = find(menu, "personas");
    ASSERT_NE(personas, nullptr);
    // The submenu needs a phase that allows a choice as well as at least one persona: the idle row
    // has a persona and is still disabled.
    EXPECT_EQ(personas->enabled, c.personas_enabled);
    for (const auto& e : personas->entries) {
      // The expected value is read from the JSON of the row. The quotes in the search text keep it
      // to the exact lower-case status.
      EXPECT_EQ(e.enabled, std::string(c.json).find("\"live\"") != std::string::npos ||
                               std::string(c.json).find("\"backstage\"") != std::string::npos);
    }
  }
}

TEST(TrayMenu, PersonaChecksFollowTheActiveIdExactly) {
  // No personas: submenu disabled, "None" alone, enabled and checked.
  auto empty = build_menu(session(R"({"status":"live","busy":false,"personas":[]})"),
                          vcam::VcamStatus::idle());
  const auto* personas = find(empty, "personas");
  EXPECT_FALSE(personas->enabled);
  ASSERT_EQ(personas->entries.size(), 1u);
  // None stays enabled in a live session even though its submenu is disabled, and it is checked
  // because the record has no active id.
  EXPECT_TRUE(personas->entries[0].enabled);
  EXPECT_TRUE(personas->entries[0].checked);

  // An unknown active id checks nothing; duplicate ids are both checked; an empty id looks like
  // None.
  auto menu = build_menu(
      session(
          R"({"status":"live","busy":false,"activePersonaId":"x","personas":[{"id":"a","name":"A"},{"id":"a","name":"A2"},{"id":"","name":"Empty"}]})"),
      vcam::VcamStatus::idle());
  // None is unchecked as well: it stands for having no active id, not for an id that matches
  // nobody.
  for (const auto& e : find(menu, "personas")->entries) EXPECT_FALSE(e.checked) << e.text;
  menu = build_menu(
      session(
          R"({"status":"live","busy":false,"activePersonaId":"a","personas":[{"id":"a","name":"A"},{"id":"a","name":"A2"},{"id":"","name":"Empty"}]})"),
      vcam::VcamStatus::idle());
  // Index 0 is None, followed by A, A2 and Empty. The reference is taken after the menu was
  // assigned again, since an earlier one would point into replaced entries.
  const auto& entries = find(menu, "personas")->entries;
  EXPECT_TRUE(entries[1].checked);
  EXPECT_TRUE(entries[2].checked);
  EXPECT_EQ(entries[1].id, entries[2].id);
  // This is the id None has too, so a click on either entry cannot be told apart and means no
  // persona.
  EXPECT_EQ(entries[3].id, "persona:");
}

// The relay's state, unless the camera device itself failed: then no relay state is true for the
// user, who must open the app to install the camera again.
TEST(TrayMenu, CameraLineFollowsTheRelayUntilTheCameraFails) {
  // Waiting for a persona reads the same as connecting, and the reason for a relay error is left
  // out of the line. When the second value is true the camera has failed, and the error text
  // replaces even streaming.
  const std::tuple<vcam::VcamStatus, bool, const char*> cases[] = {
      {vcam::VcamStatus::idle(), false, "Vantorel Camera: placeholder"},
      {vcam::VcamStatus::connecting(), false, "Vantorel Camera: connecting\u2026"},
      {vcam::VcamStatus::waiting_for_persona(), false, "Vantorel Camera: connecting\u2026"},
      {vcam::VcamStatus::streaming(640, 480), false, "Vantorel Camera: showing your persona"},
      {vcam::VcamStatus::error("could not join the room: x"), false,
       "Vantorel Camera: error (open Vantorel)"},
      {vcam::VcamStatus::streaming(640, 480), true, "Vantorel Camera: error (open Vantorel)"},
      {vcam::VcamStatus::idle(), true, "Vantorel Camera: error (open Vantorel)"},
  };
  for (const auto& [status, failed, line] : cases) {
    EXPECT_EQ(camera_line(status, failed), line) << status.name() << " failed=" << failed;
  }
  // The third argument marks the camera as failed. Calls that omit it get the relay's own line, as
  // the live session test shows.
  const auto menu = build_menu(session(R"({"status":"live","busy":false,"personas":[]})"),
                               vcam::VcamStatus::streaming(640, 480), true);
  EXPECT_EQ(find(menu, "info-cam")->text, "Vantorel Camera: error (open Vantorel)");
}

// Names as people type them must show as typed in both menus: Qt reads "&" and dbusmenu reads "_"
// as a shortcut marker, and a tab starts Qt's shortcut column.
TEST(TrayMenu, TextsAreShownLiterally) {
  // A marker is escaped by doubling it, so && becomes &&&&. Only the marker passed in is doubled:
  // my_persona stays as it is for & and becomes my__persona for _. Tabs, newlines and carriage
  // returns each turn into one space, even at the end, and other characters such as accented
  // letters are kept.
  const std::tuple<const char*, char, const char*> cases[] = {
      {"Rock & Roll", '&', "Rock && Roll"},        {"&&", '&', "&&&&"},
      {"my_persona", '&', "my_persona"},           {"my_persona", '_', "my__persona"},
      {"_lead & trail_", '_', "__lead & trail__"}, {"tab\there", '&', "tab here"},
      {"two\nlines\r", '_', "two lines "},         {"Ren\u00e9e", '&', "Ren\u00e9e"},
  };
  for (const auto& [text, marker, shown] : cases) {
    EXPECT_EQ(shown_literally(text, marker), shown) << text << " with " << marker;
  }
}

// Only desktops whose panels recolour a symbolic icon get the themed name; every other panel draws
// the haloed pixels.
TEST(TrayIconChoice, OnlyDesktopsThatRecolourGetTheSymbolicIcon) {
  // The value is a colon-separated list in the form of XDG_CURRENT_DESKTOP. One matching name at
  // any position is enough, without regard to case, but it has to match as a whole: Budgie:GNOME
  // counts and GNOME-Flashback does not. Empty parts, as in a lone colon, match nothing.
  const std::pair<const char*, bool> cases[] = {
      {"GNOME", true},       {"ubuntu:GNOME", true}, {"KDE", true}, {"kde", true},
      {"sway", false},       {"XFCE", false},        {"", false},   {"GNOME-Flashback", false},
      {"X-Cinnamon", false}, {"Budgie:GNOME", true}, {":", false},  {"LXQt:", false},
  };
  for (const auto& [desktop, recoloured] : cases) {
    // The quotes in the message keep the row with an empty name visible when it fails.
    EXPECT_EQ(recolours_symbolic_icons(desktop), recoloured) << '"' << desktop << '"';
  }
}

}  // namespace
}  // namespace desktop::tray
