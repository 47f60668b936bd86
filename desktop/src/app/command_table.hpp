// The commands pages may call through the bridge: each entry carries its arguments' rules and its
// body, so a command the bridge lets through always has a body, and dispatch is one lookup.
//
// The bridge's checks run before any body: a call that names an unknown command, lacks an
// argument or passes one of the wrong JSON type is refused with the bridge's own error, and the
// body never runs. Bodies run on the UI thread and reach the app only through `CommandHost`; each
// replies exactly once (at once, or later from the host for the relay's commands). A body that
// throws is answered with "command {name} failed: {what}" and logged.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/desktop_status.hpp"
#include "tray/session_state.hpp"
#include "vcam/expected.hpp"

namespace desktop {

// A command's answer: ok with the reply's JSON text, or not with the JSON text of an error string.
using Reply = std::function<void(bool ok, std::string json)>;

// What command bodies reach. The shell implements it over the app and the page's bridge.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  [[nodiscard]] virtual DesktopStatus snapshot() = 0;
  // The body of `vcam_install`: the camera-driver step, or the move to the install folder.
  virtual void install_driver() = 0;
  // Stores the front end's session record (nullopt: signed out) and rebuilds the tray.
  virtual void store_session(std::optional<tray::SessionState> session) = 0;
  // Start and stop the relay on its runtime; they reply when the relay has answered.
  virtual void start_relay(std::string ws_url, std::string token, Reply reply) = 0;
  virtual void stop_relay(Reply reply) = 0;
  // Listeners of the calling document: a new listener's id, and its removal.
  [[nodiscard]] virtual int listen(std::string event) = 0;
  virtual void unlisten(int id) = 0;
};

enum class ArgType { String, Integer, ObjectOrNull };

struct ArgRule {
  std::string_view name;
  ArgType type;
};

struct CommandInfo {
  using Body = void (*)(CommandHost& host, const nlohmann::json& args, Reply reply);
  std::string_view name;
  std::span<const ArgRule> args;
  Body body;
};

// The six front-end commands and the bridge's two event-subscription commands.
[[nodiscard]] const CommandInfo* find_command(std::string_view name);

// Runs the command's body for checked arguments; a body that throws is answered with an error.
void dispatch(const CommandInfo& command, CommandHost& host, const nlohmann::json& args,
              Reply reply);

// Bounds of one call's argument text. A granted page must not be able to crash the app with deep
// nesting or freeze it with sheer size.
inline constexpr std::size_t MAX_CALL_BYTES = 1024 * 1024;
inline constexpr int MAX_ARG_DEPTH = 32;

// Reads a call's raw argument text before anything else looks at it: JSON of at most
// MAX_CALL_BYTES bytes, nested at most MAX_ARG_DEPTH levels, and with no object that names the same
// key twice (at any depth; a reader would otherwise keep the last one silently). Errors:
// "command {name}: arguments are not JSON", "…: arguments are larger than 1048576 bytes",
// "…: arguments are nested deeper than 32 levels", "…: duplicate key \"{key}\" in the arguments".
[[nodiscard]] vcam::Expected<nlohmann::json> parse_args(std::string_view command,
                                                        std::string_view text);

// Checks a call's argument object against its command. Keys the command does not name are ignored.
[[nodiscard]] vcam::Expected<> check_args(const CommandInfo& command, const nlohmann::json& args);

}  // namespace desktop
