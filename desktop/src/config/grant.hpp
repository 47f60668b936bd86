// The one permission grant: which commands pages may call, from which window and which origins.
// Checked for every call from a page before anything else happens.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vcam/expected.hpp"

namespace desktop {

// The calling page's origin, as its URL gives it (scheme and host in lower case).
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<int> port;  // none: the scheme's default
};

// The scheme of pages the app carries itself; such pages are the app's own local origin.
inline constexpr std::string_view LOCAL_SCHEME = "qrc";

// "SCHEME://HOST[:PORT]/*", where HOST may begin with "*." for any sub-domain (at any depth, but
// not the bare domain). Only the path "/*" is supported: a grant covers whole origins.
class OriginPattern {
 public:
  [[nodiscard]] static vcam::Expected<OriginPattern> parse(std::string_view text);
  [[nodiscard]] bool matches(const Origin& origin) const;
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;  // without the "*." of a wildcard
  bool any_subdomain_ = false;
  int port_ = 0;
};

struct Grant {
  std::vector<std::string> windows;
  bool local_origin = false;
  std::vector<OriginPattern> origins;
  std::set<std::string, std::less<>> commands;  // allowed, denials already taken out

  [[nodiscard]] bool allows(std::string_view window, const Origin& origin,
                            std::string_view command) const;
  // A call from a document: the origin the document had when it attached and the origin the window
  // shows now must both be granted (a call that an outgoing document queued is never judged by the
  // incoming page alone, nor the other way round).
  [[nodiscard]] bool allows_document(std::string_view window, const Origin& attached,
                                     const Origin& current, std::string_view command) const {
    return allows(window, attached, command) && allows(window, current, command);
  }
};

// Takes the origin pattern `dev_origin` (the local development server's) out of the grant unless
// the app was started on that origin (`start`, the address the main window first loads). Any page
// in the window can navigate it to a local port, where whoever runs a server there, another user
// included, would get every command.
void keep_dev_origin_only_when_started_on_it(Grant& grant, std::string_view dev_origin,
                                             const Origin& start);

}  // namespace desktop
