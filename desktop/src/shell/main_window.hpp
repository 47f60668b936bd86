// The main window: the one web view, labelled "main", on the web application. Closing it only
// hides it (the app handle decides what follows). A page's request for a new window is handed to
// the system opener and refused; no second web view is ever made. While the window lives, the
// desktop services' mailto addresses go to the app's opener.
#pragma once

#include <QUrl>
#include <QWebEngineView>

namespace desktop {

class App;
class Bridge;

inline constexpr char USER_AGENT[] =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.5 Safari/605.1.15";
inline constexpr QSize MAIN_WINDOW_SIZE{1360, 860};
inline constexpr QSize MAIN_WINDOW_MIN_SIZE{960, 640};

class MainWindow final : public QWebEngineView {
  Q_OBJECT

 public:
  // Creates the window on `url` and shows it.
  MainWindow(App& app, const QUrl& url);
  ~MainWindow() override;

  [[nodiscard]] Bridge& bridge() { return *bridge_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  App& app_;
  Bridge* bridge_ = nullptr;
};

}  // namespace desktop
