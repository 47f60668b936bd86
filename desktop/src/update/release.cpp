/*
 * Turns the JSON text of a release description into a Release, then decides whether the signed
 * archive it points to may replace the running version. parse_release stops at the first fault and
 * returns it as text, so a Release that comes back has passed the checks on its version, date and
 * address fields. check_signed_release then compares that Release with the name and value pairs of
 * the signature's comment, which ties the unsigned description to what was signed. The helpers
 * above them hold no state.
 */
#include "update/release.hpp"

#include "vcam/json/strict_reader.hpp"

namespace desktop::update {
namespace {

using nlohmann::json;

// `where` is a prefix for the error text, empty at the top level and "platforms.<target>: " inside
// an entry. A missing key and a value of another type, null included, give different messages.
vcam::Expected<std::string> string_at(const json& object, const char* key,
                                      const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return vcam::fail(where + "\"" + key + "\" is missing");
  if (!it->is_string()) return vcam::fail(where + "\"" + key + "\" is not a string");
  return it->get<std::string>();
}

// A range that runs past the end counts as no match, so callers may ask about positions the text
// does not have.
bool digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Does no checking of its own: `digits` must have accepted the same range first. The callers pass
// at most four digits, so the int cannot overflow.
int number(std::string_view text, std::size_t at, std::size_t count) {
  int n = 0;
  for (std::size_t i = at; i < at + count; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

std::string_view last_segment(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

}  // namespace

// The order of the tests matters: the length test comes before the first single-character index,
// and it stops the chain for text under 20 characters, the shortest valid form
// ("2026-12-15T10:00:00Z").
bool is_rfc3339(std::string_view t) {
  // full-date "T" partial-time [fraction] time-offset
  if (!digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' ||
      !digits(t, 8, 2) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2) || t[13] != ':' ||
      !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2)) {
    return false;
  }
  const int year = number(t, 0, 4), month = number(t, 5, 2), day = number(t, 8, 2);
  // Century years are leap only when divisible by 400: 2000 has a February 29, 1900 does not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes `days`; swapping the tests would read outside the array
  // for month 0 or 13.
  if (month < 1 || month > 12 || day < 1 || day > days[month - 1]) return false;
  // Second 60 is let through because RFC 3339 allows leap seconds.
  if (number(t, 11, 2) > 23 || number(t, 14, 2) > 59 || number(t, 17, 2) > 60) return false;
  // Position 19 is just past the seconds. For "2026-12-15T10:00:00.25+02:00" the fraction moves
  // `at` to 22, leaving "+02:00" as the offset; a dot with no digit after it is refused.
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    std::size_t end = at + 1;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    if (end == at + 1) return false;
    at = end;
  }
  const auto offset = t.substr(at);
  if (offset == "Z" || offset == "z") return true;
  return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && digits(offset, 1, 2) &&
         offset[3] == ':' && digits(offset, 4, 2) && number(offset, 1, 2) <= 23 &&
         number(offset, 4, 2) <= 59;
}

vcam::Expected<Release> parse_release(std::string_view text,
                                      std::span<const std::string_view> targets) {
  // The size cap is handed to the reader, so oversized text fails here as a read error before any
  // key is looked at.
  auto read = vcam::json::read_strict(text, {MAX_DESCRIPTION_BYTES, 16});
  if (!read) {
    return vcam::fail("the release description is not valid JSON: " + read.error().detail);
  }
  const json& doc = *read;
  if (!doc.is_object()) return vcam::fail("the release description is not a JSON object");

  Release release;
  auto version = string_at(doc, "version", "");
  if (!version) return std::unexpected(version.error());
  auto parsed = parse_semver(*version);
  if (!parsed) return vcam::fail("\"version\" is not a semantic version: \"" + *version + "\"");
  release.version = std::move(*parsed);
  if (doc.contains("notes")) {
    auto notes = string_at(doc, "notes", "");
    if (!notes) return std::unexpected(notes.error());
    release.notes = std::move(*notes);
  }
  if (doc.contains("pub_date")) {
    auto date = string_at(doc, "pub_date", "");
    if (!date) return std::unexpected(date.error());
    if (!is_rfc3339(*date)) return vcam::fail("\"pub_date\" is not an RFC 3339 date and time");
    release.pub_date = std::move(*date);
  }

  if (doc.contains("platforms")) {
    const auto& platforms = doc["platforms"];
    if (!platforms.is_object()) return vcam::fail("\"platforms\" is not an object");
    // The order of `targets` decides, not the order in the JSON. An entry that is found but
    // malformed ends the parse with an error; the next target is not tried in its place.
    for (const auto& target : targets) {
      auto it = platforms.find(std::string(target));
      if (it == platforms.end()) continue;
      const std::string where = "platforms." + std::string(target) + ": ";
      if (!it->is_object()) return vcam::fail(where + "not an object");
      auto url = string_at(*it, "url", where);
      if (!url) return std::unexpected(url.error());
      auto signature = string_at(*it, "signature", where);
      if (!signature) return std::unexpected(signature.error());
      release.url = std::move(*url);
      release.signature = std::move(*signature);
      return release;
    }
    // Reached when "platforms" exists but has none of the targets. It is an error even if a
    // top-level "url" is present.
    std::string names;
    for (const auto& target : targets) names += (names.empty() ? "" : " or ") + std::string(target);
    return vcam::fail("\"platforms\" has no entry for " + names);
  }
  auto url = string_at(doc, "url", "");
  if (!url) return std::unexpected(url.error());
  auto signature = string_at(doc, "signature", "");
  if (!signature) return std::unexpected(signature.error());
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return release;
}

Verdict<> check_signed_release(const std::map<std::string, std::string>& comment,
                               const Release& release, const SemVer& running) {
  // The version is rebuilt from its parsed parts, which gives back the text that was parsed, so
  // the comparison below is an exact one that includes build metadata.
  const auto manifest = release.version.to_string();
  auto version = comment.find("version");
  if (version == comment.end()) {
    return std::unexpected(
        Refused{Refusal::VersionMismatch,
                "the signature names no version; the description says " + manifest});
  }
  if (version->second != manifest) {
    return std::unexpected(Refused{
        Refusal::VersionMismatch,
        "the signature is for version " + version->second + ", the description says " + manifest});
  }
  // Equal precedence is refused too, which blocks reinstalls as well as downgrades. Build metadata
  // does not count: with 1.4.0 running, a signed 1.4.0+2 compares as 0 and is not newer.
  if (compare(release.version, running) <= 0) {
    return std::unexpected(
        Refused{Refusal::NotNewer,
                "signed version " + manifest + " is not newer than " + running.to_string()});
  }
  // A comment without a file token passes; the version checks above have already been met by then.
  if (auto file = comment.find("file"); file != comment.end()) {
    const auto name = last_segment(release.url);
    if (file->second != name) {
      return std::unexpected(Refused{
          Refusal::FileMismatch,
          "the signature is for file " + file->second + ", the download is " + std::string(name)});
    }
  }
  return {};
}

}  // namespace desktop::update
