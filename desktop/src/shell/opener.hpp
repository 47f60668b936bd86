// Hands addresses to the system's default opener (a web address opens in the user's browser).
// Only http, https and mailto addresses are handed over; anything else is refused and logged, so a
// page cannot make the opener launch local files or other schemes. At most one address a second
// goes out (a page cannot flood the desktop with programs), and a mailto address keeps only the
// fields a message is written with ("to", "cc", "bcc", "subject", "body"): a page cannot make the
// mail program attach a local file, nor pass it options of its own.
//
// Where each navigation of the window goes is decided in one place, `decide_navigation`: the web
// (http, https) stays in the window, and so do the documents the web engine shows itself
// (about:blank and about:srcdoc, data:, blob:, file: and the app's own qrc:, each under the
// engine's own rules of which page may go there); a mailto address goes to the opener; every other
// scheme is refused and logged, so no address of a page reaches the desktop's handlers of other
// schemes (ssh:, apt:, vscode:).
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>

namespace desktop {

enum class Navigation {
  Stay,
  ToOpener,        // let through to the engine, which hands it over for a user gesture only
  Refuse,          // a scheme the window does not go to
  RefuseInsecure,  // plain http to another computer, while the web view has no sandbox
};
enum class WebSandbox { On, Off };

// What becomes of a navigation to `url`, of the window's page or of a frame in it alike.
[[nodiscard]] Navigation decide_navigation(const QUrl& url, WebSandbox sandbox);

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

// The desktop services' handler of mailto addresses (QDesktopServices::setUrlHandler, method
// "open"), registered while the window lives: what the web engine hands over after a user gesture
// goes to the opener.
class OpenerUrlHandler final : public QObject {
  Q_OBJECT

 public:
  OpenerUrlHandler(Opener& opener, QObject* parent) : QObject(parent), opener_(opener) {}

 public slots:
  void open(const QUrl& url) { opener_.open_url(url); }

 private:
  Opener& opener_;
};

// Runs `xdg-open URL` detached (the URL is one argument; no shell is involved).
class XdgOpener final : public Opener {
 protected:
  void launch(const QString& url) override;
};

}  // namespace desktop
