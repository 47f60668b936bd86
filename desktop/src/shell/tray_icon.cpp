#include "shell/tray_icon.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QCursor>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QMenu>
#include <QPixmap>
#include <QStandardPaths>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/log_targets.hpp"
#include "install/desktop_entry.hpp"
#include "tray/icon_choice.hpp"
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

// The colour an X11 tray asks its icons to draw in: the first of the `_NET_SYSTEM_TRAY_COLORS`
// its manager window may carry (16 bits a channel). None when the tray says none, or off X11.
std::optional<QColor> tray_foreground() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return std::nullopt;
  xcb_connection_t* c = x11->connection();
  auto atom = [c](const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  };
  const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0"),
                   colours = atom("_NET_SYSTEM_TRAY_COLORS");
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr), &std::free);
  if (!owner || owner->owner == XCB_WINDOW_NONE) return std::nullopt;
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property(
      xcb_get_property_reply(
          c, xcb_get_property(c, 0, owner->owner, colours, XCB_ATOM_CARDINAL, 0, 12), nullptr),
      &std::free);
  if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 12) {
    return std::nullopt;
  }
  const auto* rgb = static_cast<const std::uint32_t*>(xcb_get_property_value(property.get()));
  return QColor::fromRgba64(static_cast<quint16>(rgb[0]), static_cast<quint16>(rgb[1]),
                            static_cast<quint16>(rgb[2]));
}

// The glyph's ink in `colour`, without its halo: the tray said what stands out on it.
QPixmap in_colour(const QPixmap& glyph, const QColor& colour) {
  const QImage in = glyph.toImage().convertToFormat(QImage::Format_ARGB32);
  QImage out(in.size(), QImage::Format_ARGB32);
  for (int y = 0; y < in.height(); ++y) {
    for (int x = 0; x < in.width(); ++x) {
      const QRgb p = in.pixel(x, y);
      // Black ink over a white halo: the ink's share of the pixel is what is not white.
      const int ink = qAlpha(p) * (255 - qGray(p)) / 255;
      out.setPixel(x, y, qRgba(colour.red(), colour.green(), colour.blue(), ink));
    }
  }
  return QPixmap::fromImage(out);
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

bool TrayIcon::host_available() const {
  if (item_) return item_->host_shown();
  return icon_ && QSystemTrayIcon::isSystemTrayAvailable();
}

vcam::Expected<TrayIcon*> TrayIcon::create(const tray::Menu& menu, OnClick on_click,
                                           QObject* parent) {
  QPixmap glyph;
  if (!glyph.load(QString::fromLatin1(TRAY_GLYPH), "PNG")) {
    return vcam::fail("could not decode the tray icon");
  }
  std::unique_ptr<TrayIcon> tray(new TrayIcon(std::move(on_click), parent));
  tray->setObjectName(QString::fromLatin1(TRAY_ID));
  tray->glyph_ = glyph;
  tray->install(menu);
  if (StatusNotifierItem::watcher_present()) {
    if (!tray->show_as_item()) {
      // The bus refused us (a name taken, a policy). Qt's own icon would go the same way (it too
      // is a StatusNotifierItem where a watcher runs), so the app runs as where there is no tray:
      // closing the window quits.
      vcam::log::get(log_target::TRAY)
          ->warn(
              "tray icon: none, the session bus refused it ({}); closing the window quits "
              "Vantorel",
              tray->refusal_);
    }
    return tray.release();
  }
  tray->show_in_x11_tray();
  // A panel that comes later (a slow login, a shell that starts again) brings a watcher: the icon
  // moves to it, and leaves the X11 tray so as not to show twice where a panel hosts both.
  auto bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    auto* raw = tray.get();
    auto* watcher = new QDBusServiceWatcher(QString::fromLatin1(StatusNotifierItem::WATCHER), bus,
                                            QDBusServiceWatcher::WatchForRegistration, raw);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, raw, [raw, watcher] {
      if (raw->item_) return;
      if (!raw->show_as_item()) {
        vcam::log::get(log_target::TRAY)
            ->warn(
                "tray icon: a StatusNotifierWatcher came, but the session bus refused the item "
                "({}); the icon stays where it was",
                raw->refusal_);
        return;
      }
      watcher->deleteLater();
      if (raw->icon_) {
        raw->icon_->setContextMenu(nullptr);
        raw->icon_.reset();
      }
    });
  }
  return tray.release();
}

bool TrayIcon::show_as_item() {
  const auto data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  const bool themed =
      tray::recolours_symbolic_icons(qEnvironmentVariable("XDG_CURRENT_DESKTOP").toStdString());
  StatusNotifierItem::Look look{
      QIcon(glyph_), themed ? QString::fromLatin1(install::TRAY_ICON_NAME) : QString(),
      data.isEmpty() || !themed ? QString() : data + "/icons", QStringLiteral("Vantorel")};
  auto item = StatusNotifierItem::create(
      std::move(look), current_, [this](const std::string& id) { on_click_(id); },
      [this](QPoint at) { open_menu_at(at); }, this);
  if (!item) {
    refusal_ = item.error().message;
    return false;
  }
  item_ = *item;
  vcam::log::get(log_target::TRAY)
      ->info("tray icon: a StatusNotifierItem on the session bus ({})",
             themed ? "a symbolic icon the panel recolours" : "the glyph with its halo");
  return true;
}

void TrayIcon::show_in_x11_tray() {
  icon_ = std::make_unique<QSystemTrayIcon>();
  icon_->setToolTip(QStringLiteral("Vantorel"));
  icon_->setContextMenu(menu_.get());
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) open_menu_at(QCursor::pos());
                   });
  const auto foreground = tray_foreground();
  icon_->setIcon(foreground ? QIcon(in_colour(glyph_, *foreground)) : QIcon(glyph_));
  icon_->show();
}

void TrayIcon::open_menu_at(QPoint at) {
  if (QGuiApplication::platformName() != u"xcb") {
    on_click_("open");
    return;
  }
  if (menu_) menu_->popup(at);
}

void TrayIcon::install(const tray::Menu& menu) {
  current_ = menu;
  auto next = make_qmenu(menu, on_click_);
  if (icon_) icon_->setContextMenu(next.get());
  if (item_) item_->install(menu);
  // The old menu may be the one whose entry is being handled right now.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(next);
}

}  // namespace desktop
