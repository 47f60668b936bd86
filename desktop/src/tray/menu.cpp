/*
 * Builds the tray menu from scratch out of a session record, the relay status and the camera flag,
 * keeping no state between calls. Without a record the menu is short and offers only opening and
 * quitting. With one, two disabled status lines come first, then the actions that suit the phase,
 * then the personas. The ids given here come back to on_menu in tray_command.cpp when an entry is
 * clicked, so the two must change together.
 */
#include "tray/menu.hpp"

#include <ranges>

namespace desktop::tray {
namespace {

MenuEntry item(std::string id, std::string text, bool enabled = true,
               std::string accelerator = {}) {
  return {MenuEntry::Kind::Item,
          std::move(id),
          std::move(text),
          enabled,
          false,
          std::move(accelerator),
          {}};
}

MenuEntry separator() {
  return {MenuEntry::Kind::Separator};
}

MenuEntry check(std::string id, std::string text, bool enabled, bool checked) {
  return {MenuEntry::Kind::Check, std::move(id), std::move(text), enabled, checked, {}, {}};
}

}  // namespace

std::string shown_literally(std::string_view text, char marker) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // With the marker '_', "a_b" becomes "a__b". Each tab or line break becomes one space, so
    // "\r\n" gives two.
    if (c == marker) out += marker;
    out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
  }
  return out;
}

std::string session_line(const SessionState& s) {
  // Busy wins over the phase: a live session with a request under way reads "working".
  if (s.busy) return "Session: working\u2026";
  switch (s.phase()) {
    case SessionPhase::Live:
      return "Session: live";
    case SessionPhase::Backstage:
      return "Session: backstage";
    case SessionPhase::Idle:
      return "Session: waiting for a GPU\u2026";
    case SessionPhase::None:
      break;
  }
  return "Session: off";
}

std::string camera_line(const vcam::VcamStatus& vcam, bool camera_failed) {
  // The failed device is tested first, since the relay may still report a healthy state. A relay
  // state not listed below also reads as an error, so a new one needs its own line here.
  if (camera_failed) return "Vantorel Camera: error (open Vantorel)";
  const std::string state = vcam.name();
  if (state == "idle") return "Vantorel Camera: placeholder";
  if (state == "connecting" || state == "waiting_for_persona")
    return "Vantorel Camera: connecting\u2026";
  if (state == "streaming") return "Vantorel Camera: showing your persona";
  return "Vantorel Camera: error (open Vantorel)";
}

Menu build_menu(const std::optional<SessionState>& session, const vcam::VcamStatus& vcam,
                bool camera_failed) {
  Menu menu;
  if (!session) {
    menu.push_back(item("info", "Open Vantorel to sign in and start", false));
    menu.push_back(separator());
    menu.push_back(item("open", "Open Vantorel"));
    menu.push_back(item("quit", "Quit Vantorel", true, "CmdOrCtrl+Q"));
    return menu;
  }
  const SessionState& s = *session;
  menu.push_back(item("info", session_line(s), false));
  menu.push_back(item("info-cam", camera_line(vcam, camera_failed), false));
  menu.push_back(separator());

  // Busy greys the start, stop and go-live entries but leaves them in place. The persona entries
  // go by the phase alone.
  const bool actions = !s.busy;
  switch (s.phase()) {
    case SessionPhase::Live:
      menu.push_back(item("stop", "End Stream", actions));
      break;
    case SessionPhase::Idle:
      menu.push_back(item("stop", "Leave Queue", actions));
      break;
    case SessionPhase::Backstage:
      menu.push_back(item("go_live", "Go Live", actions));
      menu.push_back(item("stop", "Stop Session", actions));
      break;
    case SessionPhase::None:
      menu.push_back(item("start", "Start Session", actions));
      break;
  }

  const bool capable = s.persona_capable();
  MenuEntry personas{MenuEntry::Kind::Submenu, "personas", "Persona",
                     capable && !s.personas.empty()};
  // This entry is ticked when no persona is active; its bare "persona:" id is what on_menu turns
  // into a null persona.
  personas.entries.push_back(
      check("persona:", "None (original face)", capable, !s.active_persona_id));
  for (const auto& p : s.personas | std::views::take(MAX_MENU_PERSONAS)) {
    personas.entries.push_back(
        check("persona:" + p.id, p.name, capable, s.active_persona_id == p.id));
  }
  // 100 personas give 101 entries with "None"; 101 personas give 102, the last being the dots. An
  // active persona past the limit is not listed, so no entry is ticked.
  if (s.personas.size() > MAX_MENU_PERSONAS) {
    personas.entries.push_back(item("persona-more", "\u2026", false));
  }
  menu.push_back(std::move(personas));

  menu.push_back(separator());
  menu.push_back(item("open", "Open Vantorel"));
  menu.push_back(item("quit", "Quit Vantorel", true, "CmdOrCtrl+Q"));
  return menu;
}

}  // namespace desktop::tray
