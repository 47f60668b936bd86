/*
 * Converts a status to its JSON record and back. The state names link the two directions:
 * `to_json` writes what `name` returns and `from_json` compares against the same words, so a new
 * state has to be added in both places.
 */
#include "vcam/relay/status.hpp"

namespace vcam {

const char* VcamStatus::name() const {
  // Indexed by the variant's position, so the order must match its alternatives: `Streaming` is
  // the fourth, index 3, "streaming".
  static constexpr const char* names[] = {"idle", "connecting", "waiting_for_persona", "streaming",
                                          "error"};
  return names[state.index()];
}

nlohmann::ordered_json VcamStatus::to_json() const {
  nlohmann::ordered_json json;
  json["state"] = name();
  if (const auto* s = std::get_if<Streaming>(&state)) {
    json["source_width"] = s->source_width;
    json["source_height"] = s->source_height;
  } else if (const auto* e = std::get_if<Error>(&state)) {
    json["message"] = e->message;
  }
  return json;
}

std::optional<VcamStatus> VcamStatus::from_json(const nlohmann::ordered_json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto state = record.find("state");
  if (state == record.end() || !state->is_string()) return std::nullopt;
  const auto& name = state->get_ref<const std::string&>();
  if (name == "idle") return idle();
  if (name == "connecting") return connecting();
  if (name == "waiting_for_persona") return waiting_for_persona();
  if (name == "streaming") {
    // The range is checked before the conversion, which would otherwise wrap: 4294967296 would
    // become 0. Negative and fractional numbers fail the unsigned test, and the checks for a
    // missing member come first so that no end iterator is dereferenced.
    const auto width = record.find("source_width"), height = record.find("source_height");
    if (width == record.end() || height == record.end() || !width->is_number_unsigned() ||
        !height->is_number_unsigned() || *width > UINT32_MAX || *height > UINT32_MAX) {
      return std::nullopt;
    }
    return streaming(width->get<std::uint32_t>(), height->get<std::uint32_t>());
  }
  if (name == "error") {
    const auto message = record.find("message");
    if (message == record.end() || !message->is_string()) return std::nullopt;
    return error(message->get<std::string>());
  }
  return std::nullopt;
}

}  // namespace vcam
