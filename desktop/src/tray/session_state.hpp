// The session record the web front end pushes with `tray_update`, read strictly: a duplicate key, a
// value of the wrong type, or a missing "busy" or "personas" makes the whole record invalid. Keys
// other than the known ones are ignored. Any number of personas is accepted (the bridge bounds the
// argument's size); the menu shows only the first few.
#pragma once

#include <cstddef>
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

struct SessionState {
  std::optional<std::string> status;  // "live", "idle", "backstage"; anything else: no session
  bool busy = false;
  std::optional<std::string> active_persona_id;
  std::vector<PersonaItem> personas;
  friend bool operator==(const SessionState&, const SessionState&) = default;

  // "live" or "backstage" (byte-exact).
  [[nodiscard]] bool persona_capable() const;
};

// Reads the "state" argument: a SessionState object, or null (std::nullopt: signed out). The error
// carries the JSON reader's message.
[[nodiscard]] vcam::Expected<std::optional<SessionState>> parse_session_state(
    std::string_view json);

}  // namespace desktop::tray
