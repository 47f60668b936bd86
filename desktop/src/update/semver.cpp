/*
 * Parses semantic versions into digit strings and identifiers, writes them back as text, and
 * orders them. Parsing peels the text from the right, build metadata first, then the pre-release,
 * then the three core numbers, using one splitter for all three parts. Comparison relies on the
 * parser having refused leading zeros, so a SemVer filled in by hand must keep to that rule.
 */
#include "update/semver.hpp"

#include <algorithm>

namespace desktop::update {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}
// "0" is a number, "01" and "" are not.
bool is_number(std::string_view s) {
  return all_digits(s) && (s.size() == 1 || s.front() != '0');
}

// Splits at '.'; nullopt when an identifier is empty or has a character outside [0-9A-Za-z-].
std::optional<std::vector<std::string>> identifiers(std::string_view text) {
  // An empty part is caught on every pass, so "1..2", ".1" and a trailing dot as in "1." all fail.
  std::vector<std::string> out;
  for (;;) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
      return std::nullopt;
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// Without leading zeros the longer string is the larger number, so "10" beats "9" by length alone;
// equal lengths compare correctly as text. Nothing is converted, so nothing can overflow.
int compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = major + "." + minor + "." + patch;
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The plus must be split off before the dash, because build metadata may contain dashes: in
  // "1.0.0+a-b" the dash does not start a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1));
    if (!build) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  // The first dash is the separator; later ones belong to identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1));
    if (!pre) return std::nullopt;
    for (const auto& id : *pre) {
      if (all_digits(id) && !is_number(id)) return std::nullopt;  // "01"
    }
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  // `identifiers` also admits letters, hence the separate number check on each part below.
  auto core = identifiers(text);
  if (!core || core->size() != 3) return std::nullopt;
  for (const auto& n : *core) {
    if (!is_number(n)) return std::nullopt;
  }
  v.major = (*core)[0];
  v.minor = (*core)[1];
  v.patch = (*core)[2];
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{&a.major, &b.major}, std::pair{&a.minor, &b.minor},
                      std::pair{&a.patch, &b.patch}}) {
    if (int c = compare_numbers(*x, *y); c != 0) return c;
  }
  // A pre-release sorts below its normal version.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  const auto n = std::min(a.pre_release.size(), b.pre_release.size());
  // The first differing identifier decides: rc.2 is below rc.10 because both are numeric, while
  // "rc2" is above "rc10" because those compare as text.
  for (std::size_t i = 0; i < n; ++i) {
    const auto &x = a.pre_release[i], &y = b.pre_release[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    int c = 0;
    if (xn && yn) {
      c = compare_numbers(x, y);
    } else if (xn != yn) {
      c = xn ? -1 : 1;  // numeric identifiers are lower
    } else {
      c = x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal, so the shorter list is lower: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace desktop::update
