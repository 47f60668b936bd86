/*
 * Carries a page's call from raw text to a native function. parse_args bounds and parses the
 * argument text, find_command picks the entry from a constant table, check_args tests the
 * arguments against that entry's rules, and dispatch runs its body. The bodies index and convert
 * arguments without testing them again, so dispatch needs a successful check_args for the same
 * entry first. Error messages are themselves wrapped as JSON strings, because a reply carries JSON
 * text whether it succeeds or not.
 */
#include "app/command_table.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "app/livekit_address.hpp"
#include "app/log_targets.hpp"
#include "vcam/json/strict_reader.hpp"
#include "vcam/json/text.hpp"
#include "vcam/log/log.hpp"

namespace desktop {
namespace {

constexpr std::array<ArgRule, 1> DEV_LOG_ARGS{{{"msg", ArgType::String}}};
constexpr std::array<ArgRule, 2> START_ARGS{
    {{"wsUrl", ArgType::String}, {"token", ArgType::String}}};
constexpr std::array<ArgRule, 1> TRAY_UPDATE_ARGS{{{"state", ArgType::ObjectOrNull}}};
constexpr std::array<ArgRule, 1> LISTEN_ARGS{{{"event", ArgType::String}}};
constexpr std::array<ArgRule, 2> UNLISTEN_ARGS{
    {{"event", ArgType::String}, {"id", ArgType::Integer}}};

void reply_status(CommandHost& host, const Reply& reply) {
  reply(true, vcam::json::text(host.snapshot().to_json()));
}

void dev_log(CommandHost&, const nlohmann::json&, Reply reply) {
  reply(true, "null");
}

void vcam_status(CommandHost& host, const nlohmann::json&, Reply reply) {
  reply_status(host, reply);
}

// The snapshot is taken after install_driver returns, so the reply shows whatever driver state the
// host holds by then.
void vcam_install(CommandHost& host, const nlohmann::json&, Reply reply) {
  host.install_driver();
  reply_status(host, reply);
}

void tray_update(CommandHost& host, const nlohmann::json& args, Reply reply) {
  // On a const object, operator[] with an absent key is undefined behaviour rather than an
  // insertion. check_args has already established that "state" is present and is an object or
  // null.
  auto session = tray::read_session_state(args["state"]);
  if (!session) {
    reply(false,
          vcam::json::text(nlohmann::json("command tray_update: invalid argument \"state\": " +
                                          session.error().message)));
    return;
  }
  // Reached only when the record was read without error, so a malformed one leaves the host's
  // stored session as it was.
  host.store_session(std::move(*session));
  reply(true, "null");
}

void vcam_start(CommandHost& host, const nlohmann::json& args, Reply reply) {
  auto ws_url = args["wsUrl"].get<std::string>();
  // Tested before the host is called: a refused address never reaches the relay, and neither does
  // the token sent with it.
  if (auto usable = check_livekit_address(ws_url); !usable) {
    vcam::log::get(log_target::DESKTOP)->warn("vcam_start refused: {}", usable.error().message);
    reply(false, vcam::json::text(nlohmann::json(
                     "command vcam_start: invalid argument \"wsUrl\": " + usable.error().message)));
    return;
  }
  // Ownership of the reply passes to the host here, so this body returns without having answered.
  host.start_relay(std::move(ws_url), args["token"].get<std::string>(), std::move(reply));
}

void vcam_stop(CommandHost& host, const nlohmann::json&, Reply reply) {
  host.stop_relay(std::move(reply));
}

void listen(CommandHost& host, const nlohmann::json& args, Reply reply) {
  // The decimal text of an int is already valid JSON, so the id needs no further encoding.
  reply(true, std::to_string(host.listen(args["event"].get<std::string>())));
}

void unlisten(CommandHost& host, const nlohmann::json& args, Reply reply) {
  host.unlisten(args["id"].get<int>());
  reply(true, "null");
}

// Each entry's span points at one of the constant arrays above, which live as long as the process.
// An empty span means that check_args asks only for an object.
constexpr std::array<CommandInfo, 8> COMMANDS{{
    {"dev_log", DEV_LOG_ARGS, dev_log},
    {"vcam_start", START_ARGS, vcam_start},
    {"vcam_stop", {}, vcam_stop},
    {"vcam_status", {}, vcam_status},
    {"vcam_install", {}, vcam_install},
    {"tray_update", TRAY_UPDATE_ARGS, tray_update},
    {"listen", LISTEN_ARGS, listen},
    {"unlisten", UNLISTEN_ARGS, unlisten},
}};

bool has_type(const nlohmann::json& value, ArgType type) {
  switch (type) {
    case ArgType::String:
      return value.is_string();
    case ArgType::Integer:
      // True for signed and unsigned integers but not for floating-point values: an id written as
      // 3 passes, while 3.0 is refused.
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
      // The key comes from the page and may hold quotes or control characters, so it is written as
      // a JSON string rather than pasted in.
      return vcam::fail(prefix + "duplicate key " +
                        vcam::json::text(nlohmann::json(value.error().detail)) +
                        " in the arguments");
    case Kind::NotJson:
      break;
  }
  return vcam::fail(prefix + "arguments are not JSON");
}

// The match is exact and case-sensitive. The pointer refers to the static table, so callers may
// keep it and must not free it; an unknown name gives nullptr.
const CommandInfo* find_command(std::string_view name) {
  auto it = std::ranges::find(COMMANDS, name, &CommandInfo::name);
  return it == COMMANDS.end() ? nullptr : &*it;
}

void dispatch(const CommandInfo& command, CommandHost& host, const nlohmann::json& args,
              Reply reply) {
  // A body that throws must still answer, or the page's promise would wait forever; the reply is
  // shared so that a body that replied before throwing is not answered twice.
  auto once = std::make_shared<Reply>(std::move(reply));
  Reply answer = [once](bool ok, std::string json) {
    // The slot is emptied before the reply is called, so a second call finds nothing to run, even
    // one made from inside the reply. If a body answers and then throws, the error answer below
    // does nothing.
    if (auto r = std::exchange(*once, nullptr)) r(ok, std::move(json));
  };
  try {
    // Passed as a copy, which leaves `answer` usable in the handler. A host that stores its copy
    // also keeps the shared slot alive until it replies.
    command.body(host, args, answer);
  } catch (const std::exception& e) {
    vcam::log::get(log_target::DESKTOP)->error("command {} failed: {}", command.name, e.what());
    answer(false, vcam::json::text(nlohmann::json("command " + std::string(command.name) +
                                                  " failed: " + e.what())));
  }
}

// Rules are tested in table order and the first failure is the one reported. For vcam_start with
// {"wsUrl": 5}, the error is that wsUrl must be a string, and the missing token is not mentioned.
vcam::Expected<> check_args(const CommandInfo& command, const nlohmann::json& args) {
  const std::string prefix = "command " + std::string(command.name) + ": ";
  if (!args.is_object()) return vcam::fail(prefix + "arguments must be an object");
  for (const auto& rule : command.args) {
    auto it = args.find(rule.name);
    if (it == args.end()) {
      return vcam::fail(prefix + "missing argument \"" + std::string(rule.name) + "\"");
    }
    if (!has_type(*it, rule.type)) {
      return vcam::fail(prefix + "argument \"" + std::string(rule.name) + "\" must be " +
                        std::string(type_name(rule.type)));
    }
  }
  return {};
}

}  // namespace desktop
