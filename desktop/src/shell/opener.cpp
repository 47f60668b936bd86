#include "shell/opener.hpp"

#include <QHostAddress>
#include <QUrlQuery>

#include "app/log_targets.hpp"
#include "vcam/log/log.hpp"
#include "vcam/process/programs.hpp"

namespace desktop {

namespace {

bool on_this_computer(const QUrl& url) {
  const auto host = url.host().toLower();
  if (host == u"localhost") return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

}  // namespace

Navigation decide_navigation(const QUrl& url, WebSandbox sandbox) {
  const auto scheme = url.scheme().toLower();
  if (scheme == u"https") return Navigation::Stay;
  if (scheme == u"http") {
    return sandbox == WebSandbox::On || on_this_computer(url) ? Navigation::Stay
                                                              : Navigation::RefuseInsecure;
  }
  if (scheme == u"mailto") return Navigation::ToOpener;
  // Documents the web engine shows itself, under its own rules of which page may go where (no web
  // page reaches file: or a data: main frame): the app's own resources and what pages make.
  if (scheme == u"about") {
    const auto page = url.path();
    return page == u"blank" || page == u"srcdoc" ? Navigation::Stay : Navigation::Refuse;
  }
  if (scheme == u"data" || scheme == u"blob" || scheme == u"file" || scheme == u"qrc") {
    return Navigation::Stay;
  }
  // Anything else the web engine would hand to the desktop's handler of that scheme.
  return Navigation::Refuse;
}

void Opener::open_url(const QUrl& url) {
  const auto scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https" && scheme != "mailto")) {
    vcam::log::get(log_target::DESKTOP)
        ->warn("refused to open \"{}\": only http, https and mailto addresses are opened",
               url.toString(QUrl::RemoveUserInfo).toStdString());
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (last_ && now - *last_ < MIN_INTERVAL) {
    vcam::log::get(log_target::DESKTOP)
        ->warn("refused to open \"{}\": another address was opened less than a second ago",
               url.toString(QUrl::RemoveUserInfo).toStdString());
    return;
  }
  last_ = now;
  QUrl out = url;
  if (scheme == "mailto" && out.hasQuery()) {
    QUrlQuery query(out);
    for (const auto& [key, value] : query.queryItems(QUrl::FullyEncoded)) {
      const auto name = QUrl::fromPercentEncoding(key.toUtf8()).toLower();
      if (name != u"to" && name != u"cc" && name != u"bcc" && name != u"subject" &&
          name != u"body") {
        query.removeAllQueryItems(key);
      }
    }
    out.setQuery(query);
    if (out.query().isEmpty()) out.setQuery(QString());
  }
  launch(out.toString(QUrl::FullyEncoded));
}

void XdgOpener::launch(const QString& url) {
  vcam::process::start_detached({"xdg-open", url.toStdString()});
}

}  // namespace desktop
