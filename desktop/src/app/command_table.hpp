// The commands pages may call through the bridge, with their arguments, and the bridge's own
// checks. The checks run before any command body: a call that names an unknown command, lacks an
// argument or passes one of the wrong JSON type is refused with the bridge's own error, and the
// body never runs.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "vcam/expected.hpp"

namespace desktop {

enum class ArgType { String, Integer, ObjectOrNull };

struct ArgSpec {
  std::string_view name;
  ArgType type;
};

// Where a command's body runs: at once on the UI thread, or as a task on the async runtime.
enum class RunsOn { UiThread, Runtime };

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  RunsOn runs_on;
};

// The six front-end commands and the bridge's two event-subscription commands.
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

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
[[nodiscard]] vcam::Expected<> check_args(const CommandSpec& command, const nlohmann::json& args);

}  // namespace desktop
