// The tray icon "main": tooltip "Vantorel", the menu on left and right click, the glyph. Only its
// menu ever changes: each rebuild replaces the whole menu. Clicks on entries go to `on_click` with
// the entry's identifier.
//
// Two kinds of panel show it. When a StatusNotifierWatcher runs on the session bus (KDE Plasma,
// GNOME with its AppIndicator extension, Cinnamon, XFCE, Sway bars; X11 or Wayland), the icon is a
// StatusNotifierItem whose menu the panel draws, with a themed symbolic icon name and the glyph's
// pixels as a fallback. Otherwise it is Qt's tray icon, an XEmbed icon in an X11 tray. Menu texts
// show literally in both: "&", "_" and tabs in a persona's name are no shortcut markers.
//
// A desktop may have no tray host (stock GNOME, a bare X session). The icon is made all the same
// and appears once a host does; until then `host_available` is false. A watcher that comes after
// start-up (a panel that starts late or again) gets the item, and the X11 tray's icon goes. When
// the session bus refuses the StatusNotifierItem at start-up (its name taken, a policy), there is
// no icon and `host_available` stays false.
#pragma once

#include <QObject>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>

#include "shell/status_notifier.hpp"
#include "tray/menu.hpp"
#include "vcam/expected.hpp"

class QMenu;

namespace desktop {

inline constexpr char TRAY_ID[] = "main";
inline constexpr char TRAY_GLYPH[] = ":/vantorel/tray-glyph.png";

class TrayIcon final : public QObject {
  Q_OBJECT

 public:
  using OnClick = std::function<void(const std::string& id)>;

  // Builds the icon with `menu` and shows it. Fails when the glyph cannot be decoded.
  [[nodiscard]] static vcam::Expected<TrayIcon*> create(const tray::Menu& menu, OnClick on_click,
                                                        QObject* parent);
  ~TrayIcon() override;

  // Whether a tray host that shows this icon runs right now: a StatusNotifierHost for the item (as
  // its watcher last said; no bus call), an X11 tray for Qt's icon.
  [[nodiscard]] bool host_available() const;

  // Replaces the whole menu.
  void install(const tray::Menu& menu);

  [[nodiscard]] QMenu* menu() const { return menu_.get(); }

 private:
  TrayIcon(OnClick on_click, QObject* parent);
  // A primary click: the menu opens where the click was. Where the app cannot place a menu itself
  // (Wayland), the window opens instead.
  void open_menu_at(QPoint at);
  // Puts the icon on the session bus; false (and `refusal_` says why) when the bus refuses it.
  [[nodiscard]] bool show_as_item();
  void show_in_x11_tray();

  std::unique_ptr<QSystemTrayIcon> icon_;  // without a StatusNotifierWatcher
  StatusNotifierItem* item_ = nullptr;     // with one (a child of this)
  std::unique_ptr<QMenu> menu_;
  tray::Menu current_;
  QPixmap glyph_;
  std::string refusal_;
  OnClick on_click_;
};

// The platform's menu built from the data, entries carrying their identifiers as object names.
[[nodiscard]] std::unique_ptr<QMenu> make_qmenu(const tray::Menu& menu,
                                                const std::function<void(std::string)>& on_click);

}  // namespace desktop
