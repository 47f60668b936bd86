/*
 * Picks the address to load, from the environment or the build, and refuses one that is not
 * absolute. The environment is read on each call.
 */
#include "shell/web_url.hpp"

#include <QStringDecoder>
#include <cstdlib>

#include "config/build_settings.hpp"

namespace desktop {

vcam::Expected<QUrl> web_url() {
  QString text = QString::fromUtf8(build::BUILTIN_WEB_URL.data(),
                                   static_cast<qsizetype>(build::BUILTIN_WEB_URL.size()));
  if (const char* value = std::getenv(WEB_URL_VARIABLE)) {
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString decoded = utf8(QByteArray(value));
    // The decoder works only when its result becomes a QString, so the error check must follow
    // that. A variable set to nothing decodes without error and fails below instead of falling
    // back.
    if (!utf8.hasError()) text = decoded;
  }
  QUrl url(text, QUrl::StrictMode);
  // An empty text is a relative reference too; Qt calls it invalid without saying why.
  if (url.isEmpty()) {
    return vcam::fail("VANTOREL_WEB_URL must be a URL: relative URL without a base");
  }
  if (!url.isValid()) {
    return vcam::fail("VANTOREL_WEB_URL must be a URL: " + url.errorString().toStdString());
  }
  if (url.isRelative()) {
    return vcam::fail("VANTOREL_WEB_URL must be a URL: relative URL without a base");
  }
  return url;
}

std::string loading_line(const QUrl& url) {
  // Only the host is put in the line; path, query and user name stay out.
  if (url.host().isEmpty()) return "loading <no host>";
  return "loading \"" + url.host().toStdString() + "\"";
}

}  // namespace desktop
