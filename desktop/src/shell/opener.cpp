#include "shell/opener.hpp"

#include "app/log_targets.hpp"
#include "install/programs.hpp"
#include "vcam/log/log.hpp"

namespace desktop {

void Opener::open_url(const QUrl& url) {
  const auto scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https" && scheme != "mailto")) {
    vcam::log::get(log_target::DESKTOP)
        ->warn("refused to open \"{}\": only http, https and mailto addresses are opened",
               url.toString(QUrl::RemoveUserInfo).toStdString());
    return;
  }
  launch(url.toString(QUrl::FullyEncoded));
}

void XdgOpener::launch(const QString& url) {
  install::start_detached({"xdg-open", url.toStdString()});
}

}  // namespace desktop
