// The relay's state as the shell and the front end see it.
//
// JSON: an object whose first member is "state" (the state's name), followed by that state's own
// fields in declaration order, and nothing else:
//   {"state":"idle"}  {"state":"connecting"}  {"state":"waiting_for_persona"}
//   {"state":"streaming","source_width":1920,"source_height":1080}
//   {"state":"error","message":"could not join the room: ..."}
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "vcam/json/text.hpp"
#include "vcam/runtime/watch.hpp"

namespace vcam {

struct VcamStatus {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct WaitingForPersona {
    friend bool operator==(const WaitingForPersona&, const WaitingForPersona&) = default;
  };
  struct Streaming {
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    friend bool operator==(const Streaming&, const Streaming&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };

  std::variant<Idle, Connecting, WaitingForPersona, Streaming, Error> state;

  static VcamStatus idle() { return {Idle{}}; }
  static VcamStatus connecting() { return {Connecting{}}; }
  static VcamStatus waiting_for_persona() { return {WaitingForPersona{}}; }
  static VcamStatus streaming(std::uint32_t width, std::uint32_t height) {
    return {Streaming{width, height}};
  }
  static VcamStatus error(std::string message) { return {Error{std::move(message)}}; }

  // "idle", "connecting", "waiting_for_persona", "streaming" or "error".
  [[nodiscard]] const char* name() const;
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // The status a `to_json` record names; nothing for a record that names none (an unknown state,
  // a member missing or of the wrong type).
  [[nodiscard]] static std::optional<VcamStatus> from_json(const nlohmann::ordered_json& record);

  friend bool operator==(const VcamStatus&, const VcamStatus&) = default;
  // How test frameworks print it.
  friend void PrintTo(const VcamStatus& status, std::ostream* out) {
    *out << json::text(status.to_json());
  }
};

using StatusPublisher = rt::WatchPublisher<VcamStatus>;
using StatusObserver = rt::WatchObserver<VcamStatus>;

}  // namespace vcam
