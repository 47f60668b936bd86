// The release description the update endpoint serves, read strictly, and the decision whether a
// verified archive may replace the running version.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update/minisign.hpp"
#include "update/semver.hpp"
#include "vcam/expected.hpp"

namespace desktop::update {

// Size bound of a release description.
inline constexpr std::size_t MAX_DESCRIPTION_BYTES = 1024 * 1024;

struct Release {
  SemVer version;
  std::optional<std::string> notes;     // read, never shown as markup
  std::optional<std::string> pub_date;  // RFC 3339 when present
  std::string url;
  std::string signature;  // base64 of the signature file
};

// This build's keys in "platforms", in the order they are looked up.
inline constexpr std::string_view TARGETS[] = {"linux-x86_64-app", "linux-x86_64"};

// Reads the description. "version" (a semantic version) is required; "notes" a string and
// "pub_date" an RFC 3339 date-time when present. With "platforms" (an object whose values are
// objects of string "url" and "signature"), the first of `targets` found there gives url and
// signature, and top-level "url"/"signature" are not used; without it both are required at the
// top level. Errors name the key at fault.
[[nodiscard]] vcam::Expected<Release> parse_release(
    std::string_view json, std::span<const std::string_view> targets = TARGETS);

// RFC 3339 date-time: "2026-12-15T10:00:00Z", fractional seconds and a numeric offset allowed.
[[nodiscard]] bool is_rfc3339(std::string_view text);

// After `verify`: the trusted comment's "version:" must equal the description's version exactly
// and be newer than `running`; a "file:" token, when there, must equal the last path segment of
// the download address.
[[nodiscard]] Verdict<> check_signed_release(const std::map<std::string, std::string>& comment,
                                             const Release& release, const SemVer& running);

}  // namespace desktop::update
