/*
 * Parses the text twice, first with an event handler that keeps no values, then again to build the
 * result. The handler notes a breach in `error` and returns false, which stops the parser there.
 * The reader looks at that field before the parser's own verdict, and checks the size before
 * either pass.
 */
#include "vcam/json/strict_reader.hpp"

#include <set>
#include <vector>

namespace vcam::json {
namespace {

class BoundsCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit BoundsCheck(int max_depth) : max_depth_(max_depth) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Each open object has its own set of keys, so {"a":{"a":1}} passes while {"a":1,"a":2} stops
    // at the second "a".
    keys_.emplace_back();
    return deeper();
  }
  bool key(string_t& key) override {
    if (keys_.back().insert(key).second) return true;
    error = StrictError{StrictError::Kind::DuplicateKey, key};
    return false;
  }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return deeper(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& what) override {
    error = StrictError{StrictError::Kind::NotJson, what.what()};
    return false;
  }

  std::optional<StrictError> error;

 private:
  bool deeper() {
    // Objects and arrays share this count: with a `max_depth` of 2, [[1]] passes and the third
    // bracket of [[[1]]] is refused.
    if (++depth_ <= max_depth_) return true;
    error = StrictError{StrictError::Kind::TooDeep, {}};
    return false;
  }
  int max_depth_;
  int depth_ = 0;
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::expected<nlohmann::json, StrictError> read_strict(std::string_view text, StrictLimits limits) {
  if (text.size() > limits.max_bytes)
    return std::unexpected(StrictError{StrictError::Kind::TooLarge, {}});
  BoundsCheck check(limits.max_depth);
  const bool whole = nlohmann::json::sax_parse(text, &check, nlohmann::json::input_format_t::json,
                                               /*strict=*/true);
  // Must come before the test of `whole`, which is also false when the handler stopped the parse
  // and would hide the real kind.
  if (check.error) return std::unexpected(*check.error);
  if (!whole) return std::unexpected(StrictError{StrictError::Kind::NotJson, "incomplete JSON"});
  return nlohmann::json::parse(text);  // within bounds now: this builds the value
}

}  // namespace vcam::json
