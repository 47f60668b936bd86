#include "shell/tray_icon.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPixmap>
#include <QStandardPaths>

#include "app/log_targets.hpp"
#include "install/desktop_entry.hpp"
#include "vcam/log/log.hpp"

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
    const auto text = QString::fromStdString(tray::shown_literally(entry.text, '&'));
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
    : QObject(parent), on_click_(std::move(on_click)) {}

TrayIcon::~TrayIcon() {
  if (icon_) icon_->setContextMenu(nullptr);
}

bool TrayIcon::host_available() {
  if (StatusNotifierItem::watcher_present()) return StatusNotifierItem::host_registered();
  return QSystemTrayIcon::isSystemTrayAvailable();
}

vcam::Expected<TrayIcon*> TrayIcon::create(const tray::Menu& menu, OnClick on_click,
                                           QObject* parent) {
  QPixmap glyph;
  if (!glyph.load(QString::fromLatin1(TRAY_GLYPH), "PNG")) {
    return vcam::fail("could not decode the tray icon");
  }
  std::unique_ptr<TrayIcon> tray(new TrayIcon(std::move(on_click), parent));
  tray->setObjectName(QString::fromLatin1(TRAY_ID));
  tray->install(menu);
  auto* raw = tray.get();
  const QIcon icon(glyph);
  if (StatusNotifierItem::watcher_present()) {
    const auto data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    StatusNotifierItem::Look look{icon, QString::fromLatin1(install::TRAY_ICON_NAME),
                                  data.isEmpty() ? QString() : data + "/icons",
                                  QStringLiteral("Vantorel")};
    auto item = StatusNotifierItem::create(
        std::move(look), menu, [raw](const std::string& id) { raw->on_click_(id); },
        [raw](QPoint at) { raw->open_menu_at(at); }, raw);
    if (!item) return std::unexpected(item.error());
    tray->item_ = *item;
    vcam::log::get(log_target::TRAY)->info("tray icon: a StatusNotifierItem on the session bus");
    return tray.release();
  }
  tray->icon_ = std::make_unique<QSystemTrayIcon>();
  tray->icon_->setToolTip(QStringLiteral("Vantorel"));
  tray->icon_->setContextMenu(tray->menu_.get());
  QObject::connect(tray->icon_.get(), &QSystemTrayIcon::activated, raw,
                   [raw](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) raw->open_menu_at(QCursor::pos());
                   });
  tray->icon_->setIcon(icon);
  tray->icon_->show();
  return tray.release();
}

void TrayIcon::open_menu_at(QPoint at) {
  if (QGuiApplication::platformName() != u"xcb") {
    on_click_("open");
    return;
  }
  if (menu_) menu_->popup(at);
}

void TrayIcon::install(const tray::Menu& menu) {
  auto next = make_qmenu(menu, on_click_);
  if (icon_) icon_->setContextMenu(next.get());
  if (item_) item_->install(menu);
  // The old menu may be the one whose entry is being handled right now.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(next);
}

}  // namespace desktop
