#include "command_table.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "vcam/json/strict_reader.hpp"

namespace desktop {
namespace {

constexpr std::array<ArgSpec, 1> DEV_LOG_ARGS{{{"msg", ArgType::String}}};
constexpr std::array<ArgSpec, 2> START_ARGS{
    {{"wsUrl", ArgType::String}, {"token", ArgType::String}}};
constexpr std::array<ArgSpec, 1> TRAY_UPDATE_ARGS{{{"state", ArgType::ObjectOrNull}}};
constexpr std::array<ArgSpec, 1> LISTEN_ARGS{{{"event", ArgType::String}}};
constexpr std::array<ArgSpec, 2> UNLISTEN_ARGS{
    {{"event", ArgType::String}, {"id", ArgType::Integer}}};

constexpr std::array<CommandSpec, 8> COMMANDS{{
    {"dev_log", DEV_LOG_ARGS, RunsOn::UiThread},
    {"vcam_start", START_ARGS, RunsOn::Runtime},
    {"vcam_stop", {}, RunsOn::Runtime},
    {"vcam_status", {}, RunsOn::UiThread},
    {"vcam_install", {}, RunsOn::UiThread},
    {"tray_update", TRAY_UPDATE_ARGS, RunsOn::UiThread},
    {"listen", LISTEN_ARGS, RunsOn::UiThread},
    {"unlisten", UNLISTEN_ARGS, RunsOn::UiThread},
}};

bool has_type(const nlohmann::json& value, ArgType type) {
  switch (type) {
    case ArgType::String:
      return value.is_string();
    case ArgType::Integer:
      return value.is_number_integer();
    case ArgType::ObjectOrNull:
      return value.is_object() || value.is_null();
  }
  return false;
}

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::String:
      return "a string";
    case ArgType::Integer:
      return "an integer";
    case ArgType::ObjectOrNull:
      return "an object or null";
  }
  return "?";
}

}  // namespace

vcam::Expected<nlohmann::json> parse_args(std::string_view command, std::string_view text) {
  using Kind = vcam::json::StrictError::Kind;
  auto value = vcam::json::read_strict(text, {MAX_CALL_BYTES, MAX_ARG_DEPTH});
  if (value) return std::move(*value);
  const std::string prefix = "command " + std::string(command) + ": ";
  switch (value.error().kind) {
    case Kind::TooLarge:
      return vcam::fail(prefix + "arguments are larger than " + std::to_string(MAX_CALL_BYTES) +
                        " bytes");
    case Kind::TooDeep:
      return vcam::fail(prefix + "arguments are nested deeper than " +
                        std::to_string(MAX_ARG_DEPTH) + " levels");
    case Kind::DuplicateKey:
      return vcam::fail(prefix + "duplicate key " + nlohmann::json(value.error().detail).dump() +
                        " in the arguments");
    case Kind::NotJson:
      break;
  }
  return vcam::fail(prefix + "arguments are not JSON");
}

const CommandSpec* find_command(std::string_view name) {
  auto it = std::ranges::find(COMMANDS, name, &CommandSpec::name);
  return it == COMMANDS.end() ? nullptr : &*it;
}

vcam::Expected<> check_args(const CommandSpec& command, const nlohmann::json& args) {
  const std::string prefix = "command " + std::string(command.name) + ": ";
  if (!args.is_object()) return vcam::fail(prefix + "arguments must be an object");
  for (const auto& spec : command.args) {
    auto it = args.find(spec.name);
    if (it == args.end()) {
      return vcam::fail(prefix + "missing argument \"" + std::string(spec.name) + "\"");
    }
    if (!has_type(*it, spec.type)) {
      return vcam::fail(prefix + "argument \"" + std::string(spec.name) + "\" must be " +
                        std::string(type_name(spec.type)));
    }
  }
  return {};
}

}  // namespace desktop
