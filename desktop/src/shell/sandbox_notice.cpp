/*
 * Shows a non-modal notice when the web view runs without its sandbox, and can ask for approval to
 * allow it. A marker file holding the last reason decides whether the notice appears. Approval
 * starts from a button on the UI thread, runs on the blocking pool, and returns to the UI thread
 * to show its outcome.
 */
#include "shell/sandbox_notice.hpp"

#include <QMessageBox>
#include <QPushButton>
#include <asio/post.hpp>
#include <fstream>

#include "app/log_targets.hpp"
#include "install/desktop_entry.hpp"
#include "shell/app.hpp"
#include "shell/ui_thread.hpp"
#include "vcam/log/log.hpp"
#include "web_sandbox/approval.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

void show(App& app, QMessageBox::Icon icon, const std::string& title, const std::string& text) {
  auto* box = new QMessageBox(icon, QString::fromStdString(title), QString::fromStdString(text));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  QObject::connect(&app, &QObject::destroyed, box, &QObject::deleteLater);
  box->show();
}

// Whether the notice for `reason` was shown already; notes it as shown otherwise.
bool shown_before(const fs::path& marker, const std::string& reason) {
  std::string last;
  // A missing or unreadable marker leaves `last` empty, which counts as a different reason.
  std::getline(std::ifstream(marker), last);
  if (last == reason) return true;
  std::error_code ignored;
  fs::create_directories(marker.parent_path(), ignored);
  // Holds one reason at a time, so going from A to B and back to A shows the notice three times.
  // Write errors are ignored; the notice then simply appears again at the next start.
  std::ofstream(marker, std::ios::trunc) << reason << "\n";
  return false;
}

}  // namespace

void notice_web_sandbox(App& app) {
  const auto& decision = app.web_sandbox().decision();
  // Returns before the marker is touched, so a sandboxed run in between does not bring back a
  // notice already shown for the same reason.
  if (decision.sandboxed || decision.reason == web_sandbox::Reason::Root) return;
  const char* home = std::getenv("HOME");
  // Without an absolute home there is no place for the marker, so no notice is shown.
  if (home == nullptr || *home != '/') return;
  const auto folder = install::config_home(home) / app.config().identifier;
  if (shown_before(folder / "web-sandbox-notice", web_sandbox::reason_text(decision.reason))) {
    return;
  }
  std::error_code error;
  const auto program = fs::read_symlink("/proc/self/exe", error);
  const auto host = web_sandbox::observe(program, folder / "web-sandbox");
  const auto notice = web_sandbox::notice_for(host, decision.reason);

  auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(notice.title),
                              QString::fromStdString(notice.text));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QObject::connect(&app, &QObject::destroyed, box, &QObject::deleteLater);
  if (notice.offer_approval) {
    auto* allow = box->addButton(QStringLiteral("Allow the Sandbox…"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
    // `host` is captured by value because the click comes after this function has returned.
    QObject::connect(allow, &QPushButton::clicked, &app, [&app, host] {
      vcam::log::get(log_target::DESKTOP)
          ->info("asking for an administrator's approval of the web view's sandbox");
      // pkexec waits for the user's answer: on the pool for calls that block.
      asio::post(app.runtime().blocking_executor(), [&app, host] {
        const auto approval = web_sandbox::approve(host);
        // Widgets may be used only on the UI thread, so the result is posted back before its box
        // is made.
        post_to_ui(&app, [&app, approval] {
          vcam::log::get(log_target::DESKTOP)
              ->info("the web view's sandbox was {}",
                     approval.approved ? "approved" : "not approved");
          show(app, approval.approved ? QMessageBox::Information : QMessageBox::Warning,
               approval.approved ? "The sandbox is allowed" : "The sandbox was not allowed",
               approval.message);
        });
      });
    });
  } else {
    box->addButton(QMessageBox::Ok);
  }
  box->show();
}

}  // namespace desktop
