/*
 * Translates the id of a clicked menu entry into an action, and a command into the JSON sent to
 * the front end. The ids are those build_menu assigns.
 */
#include "tray/tray_command.hpp"

namespace desktop::tray {
namespace {

// Gathers the lambdas' call operators into one visitor. A new alternative in Command without its
// own lambda then fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

constexpr std::string_view PERSONA_PREFIX = "persona:";

}  // namespace

nlohmann::ordered_json Command::to_json() const {
  nlohmann::ordered_json json;
  std::visit(Overloaded{
                 [&](const Start&) { json["action"] = "start"; },
                 [&](const GoLive&) { json["action"] = "go_live"; },
                 [&](const Stop&) { json["action"] = "stop"; },
                 [&](const Persona& p) {
                   json["action"] = "persona";
                   // No persona is written as an explicit null; the key is never left out.
                   json["personaId"] = p.persona_id ? nlohmann::ordered_json(*p.persona_id)
                                                    : nlohmann::ordered_json(nullptr);
                 },
             },
             action);
  return json;
}

MenuAction on_menu(std::string_view id) {
  if (id == "open") return {MenuAction::ShowMain{}};
  if (id == "quit") return {MenuAction::Quit{}};
  if (id == "start") return {MenuAction::Send{{Command::Start{}}}};
  if (id == "go_live") return {MenuAction::Send{{Command::GoLive{}}}};
  if (id == "stop") return {MenuAction::Send{{Command::Stop{}}}};
  if (id.starts_with(PERSONA_PREFIX)) {
    // Only the first prefix is cut, so "persona:a:b" yields "a:b".
    auto rest = id.substr(PERSONA_PREFIX.size());
    Command::Persona persona;
    if (!rest.empty()) persona.persona_id = std::string(rest);
    return {MenuAction::Send{{persona}}};
  }
  return {MenuAction::Nothing{}};
}

}  // namespace desktop::tray
