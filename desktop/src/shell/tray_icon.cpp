#include "shell/tray_icon.hpp"

#include <QCursor>
#include <QMenu>
#include <QPixmap>

namespace desktop {
namespace {

QKeySequence accelerator(const std::string& text) {
  // "CmdOrCtrl" is Command on macOS and Control elsewhere; Qt's "Ctrl" means exactly that.
  QString qt = QString::fromStdString(text);
  qt.replace(QStringLiteral("CmdOrCtrl"), QStringLiteral("Ctrl"));
  return QKeySequence(qt);
}

void fill(QMenu& target, const tray::Menu& menu, const std::function<void(std::string)>& on_click) {
  using Kind = tray::MenuEntry::Kind;
  for (const auto& entry : menu) {
    if (entry.kind == Kind::Separator) {
      target.addSeparator();
      continue;
    }
    const auto text = QString::fromStdString(entry.text);
    if (entry.kind == Kind::Submenu) {
      auto* sub = target.addMenu(text);
      sub->setObjectName(QString::fromStdString(entry.id));
      sub->menuAction()->setObjectName(QString::fromStdString(entry.id));
      sub->setEnabled(entry.enabled);
      fill(*sub, entry.entries, on_click);
      continue;
    }
    auto* action = target.addAction(text);
    action->setObjectName(QString::fromStdString(entry.id));
    action->setEnabled(entry.enabled);
    if (entry.kind == Kind::Check) {
      action->setCheckable(true);
      action->setChecked(entry.checked);
    }
    if (!entry.accelerator.empty()) action->setShortcut(accelerator(entry.accelerator));
    QObject::connect(action, &QAction::triggered, &target,
                     [on_click, id = entry.id] { on_click(id); });
  }
}

}  // namespace

std::unique_ptr<QMenu> make_qmenu(const tray::Menu& menu,
                                  const std::function<void(std::string)>& on_click) {
  auto qmenu = std::make_unique<QMenu>();
  fill(*qmenu, menu, on_click);
  return qmenu;
}

TrayIcon::TrayIcon(OnClick on_click, QObject* parent)
    : QObject(parent), icon_(this), on_click_(std::move(on_click)) {}

TrayIcon::~TrayIcon() {
  icon_.setContextMenu(nullptr);
}

vcam::Expected<TrayIcon*> TrayIcon::create(const tray::Menu& menu, OnClick on_click,
                                           QObject* parent) {
  QPixmap glyph;
  if (!glyph.load(QString::fromLatin1(TRAY_GLYPH), "PNG")) {
    return vcam::fail("could not decode the tray icon");
  }
  auto* tray = new TrayIcon(std::move(on_click), parent);
  tray->setObjectName(QString::fromLatin1(TRAY_ID));
  tray->icon_.setToolTip(QStringLiteral("Vantorel"));
  tray->install(menu);
  QObject::connect(&tray->icon_, &QSystemTrayIcon::activated, tray,
                   [tray](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger && tray->menu_) {
                       tray->menu_->popup(QCursor::pos());
                     }
                   });
  QIcon icon(glyph);
  icon.setIsMask(true);  // a template image: the desktop recolours it
  tray->icon_.setIcon(icon);
  tray->icon_.show();
  return tray;
}

void TrayIcon::install(const tray::Menu& menu) {
  auto next = make_qmenu(menu, on_click_);
  icon_.setContextMenu(next.get());
  // The old menu may be the one whose entry is being handled right now.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(next);
}

}  // namespace desktop
