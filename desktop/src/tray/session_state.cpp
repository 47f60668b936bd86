#include "session_state.hpp"

#include <nlohmann/json.hpp>
#include <set>

namespace tray {
namespace {

using nlohmann::json;

vcam::Expected<std::optional<std::string>> optional_string(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return vcam::fail(std::string("invalid type for \"") + key + "\": expected a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

bool SessionState::persona_capable() const {
  return status == "live" || status == "backstage";
}

vcam::Expected<std::optional<SessionState>> parse_session_state(std::string_view text) {
  // Duplicate keys are refused at any depth; the reader itself would keep the last one silently.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty() &&
        !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), watch);
  } catch (const json::parse_error& e) {
    return vcam::fail(e.what());
  }
  if (!duplicate.empty()) return vcam::fail("duplicate field \"" + duplicate + "\"");
  if (value.is_null()) return std::optional<SessionState>();
  if (!value.is_object())
    return vcam::fail("invalid type: expected a session record object or null");

  SessionState state;
  auto status = optional_string(value, "status");
  if (!status) return std::unexpected(status.error());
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

}  // namespace tray
