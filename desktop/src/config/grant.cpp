/*
 * Decides whether a page's call is permitted. OriginPattern::parse turns configured text into
 * lower-case scheme and host, a wildcard flag and a definite port, so that matches can compare
 * fields directly. Grant::allows then combines command, window and origin, and refuses unless all
 * three fit.
 */
#include "config/grant.hpp"

#include <algorithm>
#include <charconv>

namespace desktop {
namespace {

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

vcam::Expected<OriginPattern> OriginPattern::parse(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return vcam::fail("invalid origin pattern \"" + std::string(text) + "\": " + std::string(why));
  };
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return invalid("no scheme");
  OriginPattern p;
  p.text_ = std::string(text);
  p.scheme_ = lower(text.substr(0, sep));
  auto rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(slash) != "/*") {
    return invalid("the path must be \"/*\"");
  }
  auto authority = rest.substr(0, slash);
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto digits = authority.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p.port_);
    // from_chars stops at the first non-digit, so the end pointer must be checked too: "80x" would
    // otherwise pass as 80. An empty port fails through ec.
    if (ec != std::errc() || end != digits.data() + digits.size() || p.port_ <= 0 ||
        p.port_ > 65535) {
      return invalid("bad port");
    }
    authority = authority.substr(0, colon);
  } else if (auto port = default_port(p.scheme_)) {
    p.port_ = *port;
  } else {
    return invalid("no port and no default port for the scheme");
  }
  if (authority.starts_with("*.")) {
    p.any_subdomain_ = true;
    authority.remove_prefix(2);
  }
  // Runs after a leading "*." is removed, so a star that remains stands somewhere unsupported, as
  // in "a.*".
  if (authority.empty() || authority.find('*') != std::string_view::npos) {
    return invalid("bad host");
  }
  p.host_ = lower(authority);
  return p;
}

bool OriginPattern::matches(const Origin& origin) const {
  if (origin.scheme != scheme_) return false;
  const auto port = origin.port ? origin.port : default_port(origin.scheme);
  // A scheme with neither a port nor a default leaves `port` empty, which is unequal to every
  // number, so the origin is refused.
  if (port != port_) return false;
  if (!any_subdomain_) return origin.host == host_;
  // The leading dot makes the suffix match whole labels. With host_ "example.com", "a.example.com"
  // matches but "badexample.com" does not, and the size test leaves out a host that is nothing but
  // the suffix.
  const std::string suffix = "." + host_;
  return origin.host.size() > suffix.size() && origin.host.ends_with(suffix);
}

bool Grant::allows(std::string_view window, const Origin& origin, std::string_view command) const {
  if (!commands.contains(command)) return false;
  if (std::ranges::find(windows, window) == windows.end()) return false;
  // A local page skips the origin patterns only; its window and command have already been tested
  // above.
  if (local_origin && origin.scheme == LOCAL_SCHEME) return true;
  return std::ranges::any_of(origins, [&](const OriginPattern& p) { return p.matches(origin); });
}

void keep_dev_origin_only_when_started_on_it(Grant& grant, std::string_view dev_origin,
                                             const Origin& start) {
  std::erase_if(grant.origins, [&](const OriginPattern& pattern) {
    // The text comparison is exact, so `dev_origin` must be spelled as in the configuration. Other
    // patterns stay whether or not they match `start`.
    return pattern.text() == dev_origin && !pattern.matches(start);
  });
}

}  // namespace desktop
