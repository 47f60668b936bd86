// Failures are values: `Expected<T>` carries either the result or an `Error` whose display text is
// a short lower-case phrase, with the cause appended after ": ".
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vcam {

struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T = void>
using Expected = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace vcam
