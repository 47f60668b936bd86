// The address the main window loads: `VANTOREL_WEB_URL` taken as it stands (no trimming), or the
// built-in address when the variable is unset or not valid UTF-8. Any absolute URL is accepted,
// whatever its scheme or host (a local development server over plain HTTP, for instance).
#pragma once

#include <QUrl>

#include "vcam/expected.hpp"

namespace desktop {

inline constexpr char WEB_URL_VARIABLE[] = "VANTOREL_WEB_URL";

// Fails with "VANTOREL_WEB_URL must be a URL: {reason}".
[[nodiscard]] vcam::Expected<QUrl> web_url();

// `loading "host"`, or `loading <no host>` for an address without one.
[[nodiscard]] std::string loading_line(const QUrl& url);

}  // namespace desktop
