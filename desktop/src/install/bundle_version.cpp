/*
 * Reads a dotted version into a list of numbers, compares two such lists, and tests text for
 * well-formed UTF-8. The parser trims white space, then cuts the text at its dots and converts one
 * piece at a time; a single bad piece makes the whole version unknown.
 */
#include "install/bundle_version.hpp"

#include <QStringDecoder>
#include <algorithm>
#include <charconv>

namespace desktop::install {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::optional<std::uint32_t> parse_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty() ||
      !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // After the digit check only the range can fail: 4294967295 is accepted, 4294967296 is not.
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoder works when its result becomes a string.
  const QString decoded = utf8(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  return !utf8.hasError();
}

std::optional<BundleVersion> parse_bundle_version(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  BundleVersion version;
  for (;;) {
    const auto dot = text.find('.');
    // Without a further dot this takes the whole rest. An empty piece is refused, so "1.4." is
    // unknown and a returned version holds at least one number.
    auto number = parse_part(text.substr(0, dot));
    if (!number) return std::nullopt;
    version.push_back(*number);
    if (dot == std::string_view::npos) return version;
    text.remove_prefix(dot + 1);
  }
}

bool is_newer(const BundleVersion& a, const BundleVersion& than) {
  return std::lexicographical_compare(than.begin(), than.end(), a.begin(), a.end());
}

}  // namespace desktop::install
