// Semantic Versioning 2.0.0: parsing and precedence.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::update {

struct SemVer {
  // The three numbers as digit strings (no leading zeros), so any length compares correctly.
  std::string major, minor, patch;
  std::vector<std::string> pre_release;  // identifiers after "-"
  std::string build;                     // after "+"; no part of precedence

  [[nodiscard]] std::string to_string() const;
};

// Exactly the grammar of semver.org: no "v" prefix, no white space, no leading zeros in numbers or
// numeric pre-release identifiers, no empty identifiers.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` has lower, equal or higher precedence than `b` (build metadata
// ignored).
[[nodiscard]] int compare(const SemVer& a, const SemVer& b);

}  // namespace desktop::update
