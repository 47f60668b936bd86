// The tray icon as a StatusNotifierItem on the session bus, its menu exported as
// com.canonical.dbusmenu: what KDE Plasma, GNOME's AppIndicator extension, Cinnamon, XFCE's panel
// and the Sway bars show, on X11 and on Wayland alike. The panel draws the icon and the menu; the
// app only answers its questions and hears its clicks.
//
// The item says it is a menu (`ItemIsMenu`), so panels open the menu on a primary click, as the
// menu-bar icon does on macOS. A panel that calls `Activate` all the same gets `on_activate` with
// the point it names.
//
// All of it runs on the Qt thread.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tray/menu.hpp"
#include "vcam/expected.hpp"

namespace desktop {

class StatusNotifierItem final : public QObject {
  Q_OBJECT

 public:
  struct Look {
    QIcon pixmaps;            // sent as pixels, for panels that find no themed icon
    QString icon_name;        // a themed (symbolic) icon name
    QString icon_theme_path;  // where that icon is installed (a folder holding "hicolor")
    QString tooltip;
  };
  using OnClick = std::function<void(const std::string& id)>;
  using OnActivate = std::function<void(QPoint at)>;

  // Whether a StatusNotifierWatcher runs on the session bus now.
  [[nodiscard]] static bool watcher_present();
  // Whether that watcher has a panel (a host) that shows items.
  [[nodiscard]] static bool host_registered();

  // Exports the item and its menu and registers them with the watcher; fails when the session bus
  // refuses the objects. A watcher that starts again later is told again.
  [[nodiscard]] static vcam::Expected<StatusNotifierItem*> create(Look look, const tray::Menu& menu,
                                                                  OnClick on_click,
                                                                  OnActivate on_activate,
                                                                  QObject* parent);
  ~StatusNotifierItem() override;

  // Replaces the whole menu; panels showing it are told the layout changed.
  void install(const tray::Menu& menu);

  // For the bus adaptors.
  struct Node {
    int id = 0;
    const tray::MenuEntry* entry = nullptr;  // null for the root
    std::vector<int> children;
  };
  [[nodiscard]] const Look& look() const { return look_; }
  [[nodiscard]] unsigned revision() const { return revision_; }
  [[nodiscard]] const Node* node(int id) const;
  void clicked(int id);
  void activate(QPoint at) { on_activate_(at); }

 signals:
  void layout_updated(unsigned revision, int parent);

 private:
  StatusNotifierItem(Look look, OnClick on_click, OnActivate on_activate, QObject* parent);
  [[nodiscard]] bool register_with_watcher() const;
  void add_nodes(const tray::Menu& menu, Node& parent, std::unordered_map<std::string, int>& seen);

  Look look_;
  OnClick on_click_;
  OnActivate on_activate_;
  QString service_;
  tray::Menu menu_;
  std::unordered_map<int, Node> nodes_;
  // Entry identifiers keep their dbusmenu ids across rebuilds, so a click on a menu a panel still
  // shows from before a rebuild reaches the same entry (or none), never a neighbour.
  std::unordered_map<std::string, int> ids_;
  int next_id_ = 1;
  unsigned revision_ = 0;
  std::unique_ptr<QObject> item_object_, menu_object_;
};

}  // namespace desktop
