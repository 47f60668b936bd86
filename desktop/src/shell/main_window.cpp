#include "shell/main_window.hpp"

#include <QCloseEvent>
#include <QDesktopServices>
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
  Page(QWebEngineProfile* profile, WebSandbox sandbox, QObject* parent)
      : QWebEnginePage(profile, parent), sandbox_(sandbox) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    const auto shown = url.toString(QUrl::RemoveUserInfo).left(200).toStdString();
    switch (decide_navigation(url, sandbox_)) {
      case Navigation::Stay:
      case Navigation::ToOpener:  // the engine hands it to the desktop services after a gesture
        return true;
      case Navigation::Refuse:
        vcam::log::get(log_target::DESKTOP)
            ->warn("refused to go to \"{}\": only http and https addresses open in the window",
                   shown);
        return false;
      case Navigation::RefuseInsecure:
        vcam::log::get(log_target::DESKTOP)
            ->warn(
                "refused to go to \"{}\": without its sandbox the window opens only https "
                "addresses and this computer's own",
                shown);
        return false;
    }
    return false;
  }

 private:
  WebSandbox sandbox_;
};

}  // namespace

MainWindow::MainWindow(App& app, const QUrl& url) : app_(app) {
  setWindowTitle(QStringLiteral("Vantorel"));
  setMinimumSize(MAIN_WINDOW_MIN_SIZE);
  resize(MAIN_WINDOW_SIZE);

  // The first profile starts the web engine (and its sandbox, where it has one).
  app.web_sandbox().engine_starting();
  // The profile outlives the window's page: the app handle owns it.
  auto* page = new Page(make_profile(app.config().identifier, &app),
                        app.web_sandbox().sandboxed() ? WebSandbox::On : WebSandbox::Off, this);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
  page->settings()->setUnknownUrlSchemePolicy(
      QWebEngineSettings::AllowUnknownUrlSchemesFromUserInteraction);
  QDesktopServices::setUrlHandler(QStringLiteral("mailto"),
                                  new OpenerUrlHandler(app.opener(), this), "open");
  connect(page, &QWebEnginePage::loadFinished, this, [&app] { app.web_sandbox().page_drawn(); });
  connect(page, &QWebEnginePage::renderProcessTerminated, this,
          [&app](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
            if (status == QWebEnginePage::NormalTerminationStatus) return;
            vcam::log::get(log_target::DESKTOP)
                ->warn("the page's renderer ended abnormally (status {}, code {})",
                       static_cast<int>(status), code);
            app.web_sandbox().renderer_failed();
          });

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

MainWindow::~MainWindow() {
  QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  app_.on_close_requested();
}

}  // namespace desktop
