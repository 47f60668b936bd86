// JSON text for what this program sends out: bridge replies, events, status.
//
// Strings can come from the system (a bundle path, an error message) and need not be valid UTF-8.
// The library's plain writer throws on such a string; `text` writes U+FFFD for each bad sequence
// instead, so a reply that carries one still reaches the page.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vcam::json {

template <class Json>
[[nodiscard]] std::string text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vcam::json
