/*
 * Normalises an address, then takes it apart by hand just far enough to find its scheme and host.
 * Schemes other than ws and http leave early with success; for those two the host must prove to be
 * loopback, or the caller gets the reason for refusal.
 */
#include "app/livekit_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace desktop {
namespace {

bool is_loopback_host(std::string host) {
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    // inet_pton needs the address without its brackets and rejects anything left over.
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

vcam::Expected<> check_livekit_address(std::string_view url) {
  std::string text;
  for (const char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  const auto is_blank = [](unsigned char c) { return c <= 0x20; };
  const auto first = std::ranges::find_if_not(text, is_blank);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), is_blank).base();
  // For blank text, first is the end and last is the beginning, so the comparison yields an empty
  // string instead of an inverted range.
  text = first < last ? std::string(first, last) : std::string();

  const auto colon = text.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = text.substr(0, colon);
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "ws" && scheme != "http") return {};

  std::string_view rest(text);
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // In "localhost@other" the host is "other", so user information cannot stand in for a loopback
  // name.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // An IPv6 host contains colons itself, so it is cut after its bracket and not at the first
  // colon.
  if (host.starts_with('[')) {
    host =
        host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (is_loopback_host(std::string(host))) return {};
  return vcam::fail("a " + scheme +
                    ":// address must be on this machine (localhost, 127.0.0.1 or [::1]); use " +
                    (scheme == "ws" ? "wss" : "https") + ":// for another host");
}

}  // namespace desktop
