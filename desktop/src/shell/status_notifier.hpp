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

  static constexpr char WATCHER[] = "org.kde.StatusNotifierWatcher";

  // Whether a StatusNotifierWatcher runs on the session bus now (asks the bus).
  [[nodiscard]] static bool watcher_present();

  // Exports the item and its menu and registers them with the watcher; fails when the session bus
  // refuses the objects. A watcher that starts again later is told again.
  [[nodiscard]] static vcam::Expected<StatusNotifierItem*> create(Look look, const tray::Menu& menu,
                                                                  OnClick on_click,
                                                                  OnActivate on_activate,
                                                                  QObject* parent);
  ~StatusNotifierItem() override;

  // Replaces the whole menu; panels showing it are told the layout changed.
  void install(const tray::Menu& menu);

  // Whether a panel (a host) shows items now, as the watcher last said. Kept from the watcher's
  // coming and going and its host signals, never asked for here: a panel that hangs does not hang
  // the caller. Taken as true from the moment a watcher is seen until it answers otherwise.
  [[nodiscard]] bool host_shown() const { return watcher_up_ && host_; }

  // For the bus adaptors.
  struct Node {
    int id = 0;
    const tray::MenuEntry* entry = nullptr;  // null for the root
    std::vector<int> children;
  };
  [[nodiscard]] const Look& look() const { return look_; }
  [[nodiscard]] unsigned revision() const { return revision_; }
  [[nodiscard]] const Node* node(int id) const;
  [[nodiscard]] const std::unordered_map<int, Node>& nodes() const { return nodes_; }
  void clicked(int id);
  void activate(QPoint at) { on_activate_(at); }

 signals:
  void layout_updated(unsigned revision, int parent);

 private slots:
  // Asks the watcher, without waiting, whether a host is registered.
  void ask_host();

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
  bool watcher_up_ = false;
  bool host_ = true;
  unsigned host_question_ = 0;  // answers to an older question are dropped
  std::unique_ptr<QObject> item_object_, menu_object_;
};

}  // namespace desktop
