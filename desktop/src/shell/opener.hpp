// Hands addresses to the system's default opener (a web address opens in the user's browser).
// Only http, https and mailto addresses are handed over; anything else is refused and logged, so a
// page cannot make the opener launch local files or other schemes.
#pragma once

#include <QString>
#include <QUrl>

namespace desktop {

class Opener {
 public:
  virtual ~Opener() = default;
  // Fire-and-forget: a failure of the opener itself is ignored.
  void open_url(const QUrl& url);

 protected:
  virtual void launch(const QString& url) = 0;
};

// Runs `xdg-open URL` detached (the URL is one argument; no shell is involved).
class XdgOpener final : public Opener {
 protected:
  void launch(const QString& url) override;
};

}  // namespace desktop
