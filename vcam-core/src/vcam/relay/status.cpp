#include "vcam/relay/status.hpp"

namespace vcam {

const char* VcamStatus::name() const {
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

}  // namespace vcam
