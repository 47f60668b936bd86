// The commands pages may call through the bridge, with their arguments, and the bridge's own
// checks. The checks run before any command body: a call that names an unknown command, lacks an
// argument or passes one of the wrong JSON type is refused with the bridge's own error, and the body
// never runs.
#pragma once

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

// Checks a call's argument object against its command. Keys the command does not name are ignored.
[[nodiscard]] vcam::Expected<> check_args(const CommandSpec& command, const nlohmann::json& args);

}  // namespace desktop
