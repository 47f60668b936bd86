// Hands addresses to the system's default opener (a web address opens in the user's browser).
// Only http, https and mailto addresses are handed over; anything else is refused and logged, so a
// page cannot make the opener launch local files or other schemes. At most one address a second
// goes out (a page cannot flood the desktop with programs), and a mailto address loses its
// "attach" and "attachment" fields (a page cannot make the mail program attach a local file).
#pragma once

#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>

namespace desktop {

class Opener {
 public:
  static constexpr std::chrono::seconds MIN_INTERVAL{1};

  virtual ~Opener() = default;
  // Fire-and-forget: a failure of the opener itself is ignored. On the UI thread.
  void open_url(const QUrl& url);

 protected:
  virtual void launch(const QString& url) = 0;

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Runs `xdg-open URL` detached (the URL is one argument; no shell is involved).
class XdgOpener final : public Opener {
 protected:
  void launch(const QString& url) override;
};

}  // namespace desktop
