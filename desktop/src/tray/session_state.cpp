/*
 * Turns the front end's JSON into a SessionState, or into an empty optional when it is null. Text
 * goes through the strict reader first and then joins the path for values already parsed, so both
 * entry points apply the same field checks. The first problem found ends the reading with an
 * error, and no partly filled record gets out.
 */
#include "tray/session_state.hpp"

#include <nlohmann/json.hpp>

#include "vcam/json/strict_reader.hpp"

namespace desktop::tray {
namespace {

using nlohmann::json;

// A session record is a few levels deep; anything far deeper is not one.
constexpr int MAX_RECORD_DEPTH = 32;

// The two layers differ: the outer one fails on a wrong type, the inner one is empty when the key
// is missing or null. Callers must check the outer one before using the value.
vcam::Expected<std::optional<std::string>> optional_string(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return vcam::fail(std::string("invalid type for \"") + key + "\": expected a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

SessionPhase SessionState::phase() const {
  if (status == "idle") return SessionPhase::Idle;
  if (status == "live") return SessionPhase::Live;
  if (status == "backstage") return SessionPhase::Backstage;
  return SessionPhase::None;
}

bool SessionState::persona_capable() const {
  const auto p = phase();
  return p == SessionPhase::Live || p == SessionPhase::Backstage;
}

// The size limit passed to the reader is the text's own length, so depth is the only real bound
// set here. Callers must bound the size themselves.
vcam::Expected<std::optional<SessionState>> parse_session_state(std::string_view text) {
  // Duplicate keys are refused at any depth; a plain reader would keep the last one silently.
  auto read = vcam::json::read_strict(text, {text.size(), MAX_RECORD_DEPTH});
  if (!read) {
    switch (read.error().kind) {
      case vcam::json::StrictError::Kind::DuplicateKey:
        return vcam::fail("duplicate field \"" + read.error().detail + "\"");
      case vcam::json::StrictError::Kind::TooDeep:
        return vcam::fail("nested deeper than " + std::to_string(MAX_RECORD_DEPTH) + " levels");
      default:
        return vcam::fail(read.error().detail);
    }
  }
  return read_session_state(*read);
}

vcam::Expected<std::optional<SessionState>> read_session_state(const nlohmann::json& value) {
  // Null is a success holding nothing, which build_menu shows as the signed-out menu; it must not
  // be confused with a failure.
  if (value.is_null()) return std::optional<SessionState>();
  if (!value.is_object())
    return vcam::fail("invalid type: expected a session record object or null");

  SessionState state;
  auto status = optional_string(value, "status");
  if (!status) return std::unexpected(status.error());
  // The text is kept unchecked. A status of "paused" is accepted, and phase() then gives None, so
  // the menu says the session is off.
  state.status = *status;
  auto active = optional_string(value, "activePersonaId");
  if (!active) return std::unexpected(active.error());
  state.active_persona_id = *active;

  auto busy = value.find("busy");
  if (busy == value.end()) return vcam::fail("missing field \"busy\"");
  if (!busy->is_boolean()) return vcam::fail("invalid type for \"busy\": expected a boolean");
  state.busy = busy->get<bool>();

  auto personas = value.find("personas");
  if (personas == value.end()) return vcam::fail("missing field \"personas\"");
  if (!personas->is_array()) return vcam::fail("invalid type for \"personas\": expected an array");
  // One bad persona rejects the whole record. The order is kept, because the menu lists them in
  // it; empty or repeated ids are not refused.
  for (const auto& item : *personas) {
    if (!item.is_object()) return vcam::fail("invalid type for a persona: expected an object");
    auto id = item.find("id");
    auto name = item.find("name");
    if (id == item.end()) return vcam::fail("missing field \"id\" in a persona");
    if (name == item.end()) return vcam::fail("missing field \"name\" in a persona");
    if (!id->is_string() || !name->is_string()) {
      return vcam::fail("invalid type in a persona: \"id\" and \"name\" are strings");
    }
    state.personas.push_back({id->get<std::string>(), name->get<std::string>()});
  }
  return std::optional<SessionState>(std::move(state));
}

}  // namespace desktop::tray
