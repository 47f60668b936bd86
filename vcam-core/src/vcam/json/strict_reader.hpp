// Reading JSON that comes from outside (a web page, a peer) within bounds, before anything walks
// it.
//
// `read_strict` first runs through the text without building anything and stops at the first thing
// out of bounds: more than `max_bytes` bytes, nesting deeper than `max_depth` levels, an object
// that names the same key twice (at any depth; a plain reader would keep the last one silently), or
// text that is not one JSON value. Only then does it build the value, so nothing recursive ever
// meets unbounded nesting and no duplicate reaches a caller.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vcam::json {

struct StrictLimits {
  std::size_t max_bytes;
  int max_depth;
};

struct StrictError {
  enum class Kind { TooLarge, TooDeep, DuplicateKey, NotJson } kind;
  std::string detail;  // the repeated key, or the JSON reader's own message
};

[[nodiscard]] std::expected<nlohmann::json, StrictError> read_strict(std::string_view text,
                                                                     StrictLimits limits);

}  // namespace vcam::json
