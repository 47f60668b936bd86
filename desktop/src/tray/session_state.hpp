// The session record the web front end pushes with `tray_update`, read strictly: a duplicate key, a
// value of the wrong type, or a missing "busy" or "personas" makes the whole record invalid. Keys
// other than the known ones are ignored. Any number of personas is accepted (the bridge bounds the
// argument's size); the menu shows only the first few.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vcam/expected.hpp"

namespace desktop::tray {

struct PersonaItem {
  std::string id;
  std::string name;
  friend bool operator==(const PersonaItem&, const PersonaItem&) = default;
};

// The session's phase as its status text names it, byte for byte: "idle" (waiting for a GPU),
// "live", "backstage"; any other text, or none, is no session.
enum class SessionPhase { None, Idle, Live, Backstage };

struct SessionState {
  std::optional<std::string> status;  // as the front end sent it; `phase()` reads it
  bool busy = false;
  std::optional<std::string> active_persona_id;
  std::vector<PersonaItem> personas;
  friend bool operator==(const SessionState&, const SessionState&) = default;

  [[nodiscard]] SessionPhase phase() const;
  // A session runs: idle, live or backstage. Quitting asks first, and updates wait.
  [[nodiscard]] bool running() const { return phase() != SessionPhase::None; }
  // Live or backstage: a persona can be chosen.
  [[nodiscard]] bool persona_capable() const;
};

// Reads the "state" argument: a SessionState object, or null (std::nullopt: signed out). The error
// carries the JSON reader's message.
[[nodiscard]] vcam::Expected<std::optional<SessionState>> parse_session_state(
    std::string_view json);
// The same for a value already read within bounds (the bridge's arguments are).
[[nodiscard]] vcam::Expected<std::optional<SessionState>> read_session_state(
    const nlohmann::json& value);

}  // namespace desktop::tray
