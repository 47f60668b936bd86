// What a click in the tray menu asks of the web front end, sent as the "tray-command" event. Only
// "open" and "quit" are handled by the desktop app itself; session and persona entries go to the
// front end, which acts and pushes its new session record back.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace desktop::tray {

struct Command {
  struct Start {};
  struct GoLive {};
  struct Stop {};
  struct Persona {
    std::optional<std::string> persona_id;  // none: the original face
  };
  std::variant<Start, GoLive, Stop, Persona> action;

  // {"action":"start"} … {"action":"persona","personaId":"p1" | null}; "action" always first.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// What the click on the entry `id` does.
struct MenuAction {
  struct ShowMain {};
  struct Quit {};
  struct Send {
    Command command;
  };
  struct Nothing {};
  std::variant<ShowMain, Quit, Send, Nothing> what;
};

// "persona:" is followed by the persona id unchanged (it may itself hold colons); the bare
// "persona:" means no persona. Unknown identifiers, "info" and "info-cam" do nothing.
[[nodiscard]] MenuAction on_menu(std::string_view id);

}  // namespace desktop::tray
