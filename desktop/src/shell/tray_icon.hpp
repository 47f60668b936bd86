// The tray icon "main": tooltip "Vantorel", the menu on left and right click, a template glyph
// (alpha only, recoloured by the desktop). Only its menu ever changes: each rebuild replaces the
// whole menu. Clicks on entries go to `on_click` with the entry's identifier.
//
// A desktop may have no tray host (stock GNOME, a bare X session). The icon is made all the same
// and appears once a host does; until then `host_available` is false.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>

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

  // Whether a tray host runs on this desktop right now (asked anew on every call).
  [[nodiscard]] static bool host_available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

  // Replaces the whole menu.
  void install(const tray::Menu& menu);

  [[nodiscard]] QMenu* menu() const { return menu_.get(); }
  [[nodiscard]] QSystemTrayIcon& icon() { return icon_; }

 private:
  TrayIcon(OnClick on_click, QObject* parent);

  QSystemTrayIcon icon_;
  std::unique_ptr<QMenu> menu_;
  OnClick on_click_;
};

// The platform's menu built from the data, entries carrying their identifiers as object names.
[[nodiscard]] std::unique_ptr<QMenu> make_qmenu(const tray::Menu& menu,
                                                const std::function<void(std::string)>& on_click);

}  // namespace desktop
