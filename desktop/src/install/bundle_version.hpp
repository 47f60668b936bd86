// Bundle versions: the numbers of an Info.plist's CFBundleShortVersionString ("1.4.2" is 1, 4, 2).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace desktop::install {

using BundleVersion = std::vector<std::uint32_t>;

// Surrounding white space is ignored; every dot-separated part must be an optional "+" and one or
// more decimal digits that fit 32 bits. Anything else ("1.2.3-beta1", "", "1..2") is unknown.
[[nodiscard]] std::optional<BundleVersion> parse_bundle_version(std::string_view text);

// Number by number from the left; when one list is a prefix of the other, the longer one is newer
// (1.2.0 is newer than 1.2).
[[nodiscard]] bool is_newer(const BundleVersion& a, const BundleVersion& than);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace desktop::install
