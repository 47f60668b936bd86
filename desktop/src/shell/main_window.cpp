#include "shell/main_window.hpp"

#include <QCloseEvent>
#include <QFile>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "app/log_targets.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/opener.hpp"
#include "vcam/log/log.hpp"

namespace desktop {
namespace {

QString resource_text(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

QWebEngineScript script(const QString& name, const QString& source, quint32 world) {
  QWebEngineScript s;
  s.setName(name);
  s.setSourceCode(source);
  s.setInjectionPoint(QWebEngineScript::DocumentCreation);
  s.setWorldId(world);
  s.setRunsOnSubFrames(false);
  return s;
}

// One persistent profile, so the web application's sign-in survives restarts.
QWebEngineProfile* make_profile(const std::string& identifier, QObject* parent) {
  auto* profile = new QWebEngineProfile(QString::fromStdString(identifier), parent);
  const auto data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" +
                    QString::fromStdString(identifier) + "/webengine";
  profile->setPersistentStoragePath(data);
  profile->setHttpUserAgent(QString::fromLatin1(USER_AGENT));
  return profile;
}

// The window's page: every navigation, of the page and of its frames, is decided in one place
// (decide_navigation), including those to schemes the web engine would otherwise hand to the
// desktop's own handlers.
class Page final : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, App& app, QObject* parent)
      : QWebEnginePage(profile, parent), app_(app) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    switch (decide_navigation(url)) {
      case Navigation::Stay:
        return true;
      case Navigation::ToOpener:
        app_.opener().open_url(url);
        return false;
      case Navigation::Refuse:
        break;
    }
    vcam::log::get(log_target::DESKTOP)
        ->warn("refused to go to \"{}\": only http and https addresses open in the window",
               url.toString(QUrl::RemoveUserInfo).left(200).toStdString());
    return false;
  }

 private:
  App& app_;
};

}  // namespace

MainWindow::MainWindow(App& app, const QUrl& url) : app_(app) {
  setWindowTitle(QStringLiteral("Vantorel"));
  setMinimumSize(MAIN_WINDOW_MIN_SIZE);
  resize(MAIN_WINDOW_SIZE);

  // The profile outlives the window's page: the app handle owns it.
  auto* page = new Page(make_profile(app.config().identifier, &app), app, this);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);

  bridge_ = new Bridge(page, MAIN_WINDOW_LABEL, app.config().grant, app);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("vantorelBridge"), bridge_);
  page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
  // On the profile, not the page: the shipped web engine does not run a page's own scripts in a
  // document that a script navigation brought in from another site (a new renderer process), so a
  // sign-in coming back that way would find no bridge. The profile serves this one page only.
  QWebEngineScriptCollection* scripts = page->profile()->scripts();
  scripts->insert(script(QStringLiteral("vantorel-bridge-page"),
                         resource_text(QStringLiteral(":/vantorel/bridge-page.js")),
                         QWebEngineScript::MainWorld));
  scripts->insert(script(QStringLiteral("vantorel-bridge"),
                         resource_text(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
                             resource_text(QStringLiteral(":/vantorel/bridge-isolated.js")),
                         QWebEngineScript::ApplicationWorld));

  // Not opening the request in a view refuses it. Only a window the user asked for (a click, a
  // key) goes on to the opener; a page's own popups go nowhere.
  connect(page, &QWebEnginePage::newWindowRequested, this,
          [&app](QWebEngineNewWindowRequest& request) {
            if (!request.isUserInitiated()) {
              vcam::log::get(log_target::DESKTOP)
                  ->warn("refused to open \"{}\": the page opened it without a click",
                         request.requestedUrl().toString(QUrl::RemoveUserInfo).toStdString());
              return;
            }
            app.opener().open_url(request.requestedUrl());
          });

  setPage(page);
  page->load(url);
  show();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  app_.on_close_requested();
}

}  // namespace desktop
