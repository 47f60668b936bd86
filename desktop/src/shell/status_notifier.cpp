/*
 * Puts a tray icon and its menu on the session bus and turns what panels send back into callbacks.
 * `install` numbers the entries of a tray menu as nodes, the menu adaptor answers panels from
 * those nodes, and the `layout_updated` signal makes it announce what changed. `create` depends on
 * its order: the bus types are registered first, the menu is installed before the menu adaptor
 * takes its first snapshot, and the objects are exported before the bus name is claimed. Next to
 * this, `ask_host` follows whether a panel shows the icon, since a watcher can run without one.
 */
#include "shell/status_notifier.hpp"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QtEndian>

#include "app/log_targets.hpp"
#include "vcam/log/log.hpp"

// The bus's structures, as the StatusNotifierItem and dbusmenu interfaces define them.
struct SniPixmap {
  // In pixels. `argb` holds width * height * 4 bytes, row after row without padding: 22 by 22
  // takes 1936 bytes.
  int width = 0;
  int height = 0;
  QByteArray argb;  // ARGB32, network byte order
};
using SniPixmaps = QList<SniPixmap>;
// The fields are streamed in this order, which makes the bus signature (sa(iiay)ss); reordering
// the streaming would change the type panels see.
struct SniToolTip {
  QString icon;
  SniPixmaps pixmaps;
  QString title;
  QString text;
};
// An entry with its whole subtree, (ia{sv}av) on the bus. Id 0 is the root of the menu.
struct DbusMenuLayout {
  int id = 0;
  QVariantMap properties;
  QList<DbusMenuLayout> children;
};
// An entry's properties without its children, for answers and signals that leave the structure
// alone.
struct DbusMenuItem {
  int id = 0;
  QVariantMap properties;
};
using DbusMenuItems = QList<DbusMenuItem>;
// The names of the properties an item no longer has.
struct DbusMenuRemoved {
  int id = 0;
  QStringList names;
};
using DbusMenuRemovedList = QList<DbusMenuRemoved>;
// One element of an EventGroup call. Only the id and the event's name decide what happens; the
// data and the timestamp are read because the signature holds them.
struct DbusMenuEvent {
  int id = 0;
  QString event;
  QDBusVariant data;
  uint timestamp = 0;
};
using DbusMenuEvents = QList<DbusMenuEvent>;
using DbusShortcut = QList<QStringList>;

// Needed for a QVariant to carry these types, which is how Qt D-Bus passes them. The lists have no
// line of their own, because Qt declares a QList of a declared type by itself.
Q_DECLARE_METATYPE(SniPixmap)
Q_DECLARE_METATYPE(SniToolTip)
Q_DECLARE_METATYPE(DbusMenuLayout)
Q_DECLARE_METATYPE(DbusMenuItem)
Q_DECLARE_METATYPE(DbusMenuRemoved)
Q_DECLARE_METATYPE(DbusMenuEvent)

// Found by argument-dependent lookup, so beside the types.
static QDBusArgument& operator<<(QDBusArgument& arg, const SniPixmap& p) {
  // Gives the signature (iiay). Writing and reading must keep the same order of fields, here and
  // in each pair below.
  arg.beginStructure();
  arg << p.width << p.height << p.argb;
  arg.endStructure();
  return arg;
}
static const QDBusArgument& operator>>(const QDBusArgument& arg, SniPixmap& p) {
  arg.beginStructure();
  arg >> p.width >> p.height >> p.argb;
  arg.endStructure();
  return arg;
}
static QDBusArgument& operator<<(QDBusArgument& arg, const SniToolTip& t) {
  arg.beginStructure();
  arg << t.icon << t.pixmaps << t.title << t.text;
  arg.endStructure();
  return arg;
}
static const QDBusArgument& operator>>(const QDBusArgument& arg, SniToolTip& t) {
  arg.beginStructure();
  arg >> t.icon >> t.pixmaps >> t.title >> t.text;
  arg.endStructure();
  return arg;
}
// Children travel as variants ("av"), each holding a layout of its own.
static QDBusArgument& operator<<(QDBusArgument& arg, const DbusMenuLayout& l) {
  arg.beginStructure();
  arg << l.id << l.properties;
  // The element type is named up front so that an entry without children still goes out as a
  // well-formed empty array.
  arg.beginArray(qMetaTypeId<QDBusVariant>());
  // Marshalling the wrapped child comes back to this operator, so the tree is written recursively
  // down to the entries without children.
  for (const auto& child : l.children) arg << QDBusVariant(QVariant::fromValue(child));
  arg.endArray();
  arg.endStructure();
  return arg;
}
// Only ever sent; reading one back keeps the id and properties.
static const QDBusArgument& operator>>(const QDBusArgument& arg, DbusMenuLayout& l) {
  arg.beginStructure();
  arg >> l.id >> l.properties;
  arg.beginArray();
  // Each child has to be read past even though it is dropped: the array can be left properly only
  // at its end.
  while (!arg.atEnd()) {
    QDBusVariant ignored;
    arg >> ignored;
  }
  arg.endArray();
  arg.endStructure();
  return arg;
}
static QDBusArgument& operator<<(QDBusArgument& arg, const DbusMenuItem& i) {
  arg.beginStructure();
  arg << i.id << i.properties;
  arg.endStructure();
  return arg;
}
static const QDBusArgument& operator>>(const QDBusArgument& arg, DbusMenuItem& i) {
  arg.beginStructure();
  arg >> i.id >> i.properties;
  arg.endStructure();
  return arg;
}
static QDBusArgument& operator<<(QDBusArgument& arg, const DbusMenuRemoved& r) {
  arg.beginStructure();
  arg << r.id << r.names;
  arg.endStructure();
  return arg;
}
static const QDBusArgument& operator>>(const QDBusArgument& arg, DbusMenuRemoved& r) {
  arg.beginStructure();
  arg >> r.id >> r.names;
  arg.endStructure();
  return arg;
}
static QDBusArgument& operator<<(QDBusArgument& arg, const DbusMenuEvent& e) {
  arg.beginStructure();
  arg << e.id << e.event << e.data << e.timestamp;
  arg.endStructure();
  return arg;
}
static const QDBusArgument& operator>>(const QDBusArgument& arg, DbusMenuEvent& e) {
  arg.beginStructure();
  arg >> e.id >> e.event >> e.data >> e.timestamp;
  arg.endStructure();
  return arg;
}

namespace {

// Hands the streaming operators above to Qt D-Bus, which cannot marshal a type of the program's
// own without them. The static's initializer runs once, however many items are created.
void register_bus_types() {
  static const bool registered = [] {
    qDBusRegisterMetaType<SniPixmap>();
    qDBusRegisterMetaType<SniPixmaps>();
    qDBusRegisterMetaType<SniToolTip>();
    qDBusRegisterMetaType<DbusMenuLayout>();
    qDBusRegisterMetaType<DbusMenuItem>();
    qDBusRegisterMetaType<DbusMenuItems>();
    qDBusRegisterMetaType<DbusMenuRemoved>();
    qDBusRegisterMetaType<DbusMenuRemovedList>();
    qDBusRegisterMetaType<DbusMenuEvent>();
    qDBusRegisterMetaType<DbusMenuEvents>();
    qDBusRegisterMetaType<DbusShortcut>();
    return true;
  }();
  (void)registered;
}

const QString WATCHER_SERVICE = QString::fromLatin1(desktop::StatusNotifierItem::WATCHER);
const QString WATCHER_PATH = QStringLiteral("/StatusNotifierWatcher");
const QString ITEM_PATH = QStringLiteral("/StatusNotifierItem");
// Used both to export the menu object and as the item's `Menu` property, so panels are sent to the
// path that answers.
const QString MENU_PATH = QStringLiteral("/MenuBar");

// Panels scale what they get; a small and a medium size cover them, as the protocol suggests.
SniPixmaps pixmaps_of(const QIcon& icon) {
  SniPixmaps out;
  for (const int side : {22, 44}) {
    // An icon may give a smaller pixmap than asked for, so the image is scaled to the size
    // afterwards. The proportions are kept: an icon twice as wide as high becomes 44 by 22 for
    // side 44, which is why the code below uses the image's own width and height.
    const QImage image = icon.pixmap(QSize(side, side))
                             .toImage()
                             .scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                             .convertToFormat(QImage::Format_ARGB32);
    // An icon without pixels gives a null image; the size is left out, and the list may end up
    // empty.
    if (image.isNull()) continue;
    SniPixmap p{image.width(), image.height(), {}};
    p.argb.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
    // Rows are converted one at a time because an image line has its own stride while the target
    // is packed: at width 22, row 3 starts at byte 3 * 22 * 4 = 264. A pixel is a native 32-bit
    // number, which a little-endian machine stores as B, G, R, A; the conversion puts the bytes in
    // the order A, R, G, B.
    for (int y = 0; y < image.height(); ++y) {
      const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
      qToBigEndian<quint32>(row, image.width(),
                            p.argb.data() + std::ptrdiff_t(y) * image.width() * 4);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// "CmdOrCtrl+Q" as dbusmenu's shortcut: [["Control", "Q"]].
DbusShortcut shortcut_of(const std::string& accelerator) {
  QStringList keys;
  // Each part is one key of a single key press, hence the one inner list. Other names pass
  // unchanged: "CmdOrCtrl+Shift+Q" gives [["Control", "Shift", "Q"]].
  for (const auto& key : QString::fromStdString(accelerator).split(u'+')) {
    keys << (key == u"CmdOrCtrl" || key == u"Ctrl" ? QStringLiteral("Control") : key);
  }
  return {keys};
}

// The complete properties of an entry; null stands for the root, which has no entry and says only
// that it has children. The optional keys are left out where they do not apply, and `menu_changed`
// reports a key that disappears as removed.
QVariantMap properties_of(const desktop::tray::MenuEntry* entry) {
  using Kind = desktop::tray::MenuEntry::Kind;
  QVariantMap p;
  if (!entry) {
    p.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    return p;
  }
  if (entry->kind == Kind::Separator) {
    p.insert(QStringLiteral("type"), QStringLiteral("separator"));
    return p;
  }
  // In a dbusmenu label an underscore marks the access key, which is why that character is named
  // here.
  p.insert(QStringLiteral("label"),
           QString::fromStdString(desktop::tray::shown_literally(entry->text, '_')));
  // Written for true as well as false, so a switch either way goes out as a changed value and not
  // as a key that comes or goes.
  p.insert(QStringLiteral("enabled"), entry->enabled);
  p.insert(QStringLiteral("visible"), true);
  if (entry->kind == Kind::Submenu) {
    p.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
  }
  if (entry->kind == Kind::Check) {
    p.insert(QStringLiteral("toggle-type"), QStringLiteral("checkmark"));
    // Numbers, as dbusmenu defines them: 1 is on, 0 is off. Unchecking thus sends a 0 instead of
    // dropping the key.
    p.insert(QStringLiteral("toggle-state"), entry->checked ? 1 : 0);
  }
  if (!entry->accelerator.empty()) {
    p.insert(QStringLiteral("shortcut"), QVariant::fromValue(shortcut_of(entry->accelerator)));
  }
  return p;
}

// An empty list of names asks for every property; otherwise only the named ones are kept. A name
// the entry does not have is simply absent from the result.
QVariantMap filtered(QVariantMap properties, const QStringList& names) {
  if (names.isEmpty()) return properties;
  for (auto it = properties.begin(); it != properties.end();) {
    // Erasing invalidates the iterator, so the loop goes on from the one `erase` returns.
    it = names.contains(it.key()) ? std::next(it) : properties.erase(it);
  }
  return properties;
}

}  // namespace

namespace desktop {

// org.kde.StatusNotifierItem, at /StatusNotifierItem.
class SniItemAdaptor final : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(int WindowId READ window_id)
  Q_PROPERTY(QString IconName READ icon_name)
  Q_PROPERTY(SniPixmaps IconPixmap READ icon_pixmap)
  Q_PROPERTY(QString IconThemePath READ icon_theme_path)
  Q_PROPERTY(QString OverlayIconName READ none)
  Q_PROPERTY(SniPixmaps OverlayIconPixmap READ no_pixmaps)
  Q_PROPERTY(QString AttentionIconName READ none)
  Q_PROPERTY(SniPixmaps AttentionIconPixmap READ no_pixmaps)
  Q_PROPERTY(QString AttentionMovieName READ none)
  Q_PROPERTY(SniToolTip ToolTip READ tool_tip)
  Q_PROPERTY(bool ItemIsMenu READ item_is_menu)
  Q_PROPERTY(QDBusObjectPath Menu READ menu)

 public:
  // `object` becomes the parent, because Qt looks for adaptors among the children of the exported
  // object. The pixels are made once here from the item's look, so reading the property later does
  // not render the icon again.
  SniItemAdaptor(QObject* object, StatusNotifierItem& item)
      : QDBusAbstractAdaptor(object), item_(item), pixmaps_(pixmaps_of(item.look().pixmaps)) {}

  [[nodiscard]] QString category() const { return QStringLiteral("ApplicationStatus"); }
  [[nodiscard]] QString id() const { return QStringLiteral("vantorel"); }
  [[nodiscard]] QString title() const { return QStringLiteral("Vantorel"); }
  [[nodiscard]] QString status() const { return QStringLiteral("Active"); }
  // Zero says that no window is offered to panels.
  [[nodiscard]] int window_id() const { return 0; }
  // The themed name only once the icon is installed where it says; until then panels use pixels.
  [[nodiscard]] QString icon_name() const {
    // Checked at each read, so an icon installed later is found when a panel asks again. With the
    // theme path "/a/icons" and the name "x", the file looked for is
    // "/a/icons/hicolor/scalable/apps/x.svg".
    const auto& look = item_.look();
    if (look.icon_name.isEmpty() || look.icon_theme_path.isEmpty()) return {};
    const auto svg = look.icon_theme_path + "/hicolor/scalable/apps/" + look.icon_name + ".svg";
    return QFileInfo::exists(svg) ? look.icon_name : QString();
  }
  [[nodiscard]] SniPixmaps icon_pixmap() const { return pixmaps_; }
  [[nodiscard]] QString icon_theme_path() const { return item_.look().icon_theme_path; }
  [[nodiscard]] QString none() const { return {}; }
  [[nodiscard]] SniPixmaps no_pixmaps() const { return {}; }
  [[nodiscard]] SniToolTip tool_tip() const { return {icon_name(), {}, item_.look().tooltip, {}}; }
  // Asks panels to open the menu on a plain click instead of calling `Activate`; a panel that
  // calls it anyway still gets an answer.
  [[nodiscard]] bool item_is_menu() const { return true; }
  [[nodiscard]] QDBusObjectPath menu() const { return QDBusObjectPath(MENU_PATH); }

 public slots:
  void Activate(int x, int y) { item_.activate({x, y}); }
  // Only panels that cannot show a dbusmenu ask for the menu this way.
  void ContextMenu(int x, int y) { item_.activate({x, y}); }
  // Part of the interface, so panels may call these two; they have no effect here.
  void SecondaryActivate(int, int) {}
  void Scroll(int, const QString&) {}

 signals:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);

 private:
  StatusNotifierItem& item_;
  SniPixmaps pixmaps_;
};

// com.canonical.dbusmenu, at /MenuBar.
// The most events of one EventGroup call that are handled.
constexpr qsizetype MAX_EVENT_GROUP = 16;

// Answers from the item's nodes at the time of the call. The one thing it remembers is
// `published_`, which it needs to tell what a new menu changed.
class DbusMenuAdaptor final : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_PROPERTY(uint Version READ version)
  Q_PROPERTY(QString TextDirection READ text_direction)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QStringList IconThemePath READ icon_theme_path)

 public:
  DbusMenuAdaptor(QObject* object, StatusNotifierItem& item)
      : QDBusAbstractAdaptor(object), item_(item), published_(all_properties()) {
    // Both objects live on the same thread, so `menu_changed` runs inside the `emit` of `install`,
    // with the new nodes already in place.
    connect(&item, &StatusNotifierItem::layout_updated, this, &DbusMenuAdaptor::menu_changed);
  }

  [[nodiscard]] uint version() const { return 3; }
  [[nodiscard]] QString text_direction() const { return QStringLiteral("ltr"); }
  [[nodiscard]] QString status() const { return QStringLiteral("normal"); }
  [[nodiscard]] QStringList icon_theme_path() const { return {}; }

 public slots:
  // The call has two results on the bus: the revision returned, then `layout`. A depth of -1 asks
  // for the whole subtree and 0 for the entry alone. An unknown parent gives an empty layout with
  // id 0.
  uint GetLayout(int parent, int depth, const QStringList& names, DbusMenuLayout& layout) {
    layout = layout_of(parent, depth, names);
    return item_.revision();
  }
  // Ids no longer in the menu are skipped, so the answer can be shorter than the request; each
  // result carries its id for that reason.
  DbusMenuItems GetGroupProperties(const QList<int>& ids, const QStringList& names) {
    DbusMenuItems out;
    for (const int id : ids) {
      if (const auto* node = item_.node(id))
        out.push_back({id, filtered(properties_of(node->entry), names)});
    }
    return out;
  }
  QDBusVariant GetProperty(int id, const QString& name) {
    const auto* node = item_.node(id);
    return QDBusVariant(node ? properties_of(node->entry).value(name) : QVariant());
  }
  // Other events, such as hovering or a submenu opening, are accepted without effect. Whether the
  // entry may act at all is decided in `clicked`.
  void Event(int id, const QString& event, const QDBusVariant&, uint) {
    if (event == u"clicked") item_.clicked(id);
  }
  // A panel sends one event at a time; any process on the bus may send a group of any size, so
  // only the first MAX_EVENT_GROUP are taken and the rest answered as unknown.
  QList<int> EventGroup(const DbusMenuEvents& events) {
    QList<int> unknown;
    for (qsizetype i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      // The node is looked up anew for each event, since handling one may change the menu. The
      // list of unknown ids has the same limit: of 40 events with known ids, the first 16 are
      // handled and 16 of the other 24 are reported.
      if (i >= MAX_EVENT_GROUP || !item_.node(e.id)) {
        if (unknown.size() < MAX_EVENT_GROUP) unknown.push_back(e.id);
        continue;
      }
      Event(e.id, e.event, e.data, e.timestamp);
    }
    return unknown;
  }
  // The menu is always whole: nothing to fetch before it shows.
  bool AboutToShow(int) { return false; }
  // The empty result says that no submenu has to be fetched again; ids without a node go back in
  // the second result.
  QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& unknown) {
    for (const int id : ids) {
      if (!item_.node(id)) unknown.push_back(id);
    }
    return {};
  }

 signals:
  void LayoutUpdated(uint revision, int parent);
  void ItemsPropertiesUpdated(const DbusMenuItems& updated, const DbusMenuRemovedList& removed);
  void ItemActivationRequested(int id, uint timestamp);

 private:
  // The menu is three levels at most, and each level is bounded by the tray model.
  DbusMenuLayout layout_of(int id, int depth, const QStringList& names) const {
    DbusMenuLayout out;
    const auto* node = item_.node(id);
    if (!node) return out;
    out.id = id;
    out.properties = filtered(properties_of(node->entry), names);
    if (depth == 0) return out;
    for (const int child : node->children) {
      // The depth counts down and stops at 0, while a negative one stays at -1 and sets no limit.
      // From the root with depth 1, the direct children come without children of their own.
      out.children.push_back(layout_of(child, depth < 0 ? -1 : depth - 1, names));
    }
    return out;
  }

  // The maps hold copies of the texts, so a snapshot stays valid after `install` has replaced the
  // menu it was made from.
  std::unordered_map<int, QVariantMap> all_properties() const {
    std::unordered_map<int, QVariantMap> out;
    for (const auto& [id, node] : item_.nodes()) out.emplace(id, properties_of(node.entry));
    return out;
  }

  // A new menu: what changed of the entries a panel already has goes out as changed properties,
  // then the new layout. Panels may read only the layout's structure again and keep the rest of
  // an entry they know (GNOME's AppIndicator extension does: a label would stay as it was).
  void menu_changed(uint revision, int parent) {
    auto now = all_properties();
    DbusMenuItems updated;
    DbusMenuRemovedList removed;
    for (const auto& [id, properties] : now) {
      const auto before = published_.find(id);
      // An entry the panel has not heard of has nothing to correct; the new layout brings it.
      // Entries that left the menu are not looked at here, as the new layout no longer lists them.
      if (before == published_.end()) continue;
      QVariantMap changed;
      for (auto it = properties.begin(); it != properties.end(); ++it) {
        // A key that was absent before reads as an invalid value and so counts as changed. A check
        // entry that is only unchecked sends its "toggle-state" of 0 and nothing else.
        if (before->second.value(it.key()) != it.value()) changed.insert(it.key(), it.value());
      }
      QStringList gone;
      for (auto it = before->second.begin(); it != before->second.end(); ++it) {
        // For example "shortcut", when an entry loses its accelerator.
        if (!properties.contains(it.key())) gone.push_back(it.key());
      }
      if (!changed.isEmpty()) updated.push_back({id, changed});
      if (!gone.isEmpty()) removed.push_back({id, gone});
    }
    // Only after the loop, because `before` points into the old map.
    published_ = std::move(now);
    if (!updated.isEmpty() || !removed.isEmpty()) emit ItemsPropertiesUpdated(updated, removed);
    // Sent even if no property changed: entries may have come, gone or moved.
    emit LayoutUpdated(revision, parent);
  }

  // Has to be declared before `published_`, whose initializer already reads the nodes through it.
  StatusNotifierItem& item_;
  std::unordered_map<int, QVariantMap> published_;  // each entry's properties as panels last heard
};

// The connection is checked first, as there is nobody to ask without a bus. The question waits for
// the bus's reply.
bool StatusNotifierItem::watcher_present() {
  auto bus = QDBusConnection::sessionBus();
  return bus.isConnected() && bus.interface()->isServiceRegistered(WATCHER_SERVICE).value();
}

// The name follows the protocol's pattern of process id and item number: process 4242 gets
// "org.kde.StatusNotifierItem-4242-1".
StatusNotifierItem::StatusNotifierItem(Look look, OnClick on_click, OnActivate on_activate,
                                       QObject* parent)
    : QObject(parent),
      look_(std::move(look)),
      on_click_(std::move(on_click)),
      on_activate_(std::move(on_activate)),
      service_(QStringLiteral("org.kde.StatusNotifierItem-%1-1")
                   .arg(QCoreApplication::applicationPid())) {}

// Takes both objects off the bus before the members that hold them are destroyed. It also runs for
// an item that `create` gives up halfway, when some of these were not registered yet.
StatusNotifierItem::~StatusNotifierItem() {
  auto bus = QDBusConnection::sessionBus();
  bus.unregisterObject(ITEM_PATH);
  bus.unregisterObject(MENU_PATH);
  bus.unregisterService(service_);
}

vcam::Expected<StatusNotifierItem*> StatusNotifierItem::create(Look look, const tray::Menu& menu,
                                                               OnClick on_click,
                                                               OnActivate on_activate,
                                                               QObject* parent) {
  register_bus_types();
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return vcam::fail("no session bus for the tray icon");
  // Covers the early returns below: a failed step destroys the item and with it whatever was
  // registered so far. On success `release` leaves the item to its parent.
  std::unique_ptr<StatusNotifierItem> item(
      new StatusNotifierItem(std::move(look), std::move(on_click), std::move(on_activate), parent));
  item->install(menu);
  // One object for each path, since exporting an object exports all its adaptors: with a shared
  // one, both interfaces would show up at both paths.
  item->item_object_ = std::make_unique<QObject>();
  item->menu_object_ = std::make_unique<QObject>();
  // Not leaked: each adaptor is a child of the object it is given and goes with it.
  new SniItemAdaptor(item->item_object_.get(), *item);
  new DbusMenuAdaptor(item->menu_object_.get(), *item);
  const auto options = QDBusConnection::ExportAdaptors;
  if (!bus.registerObject(ITEM_PATH, item->item_object_.get(), options) ||
      !bus.registerObject(MENU_PATH, item->menu_object_.get(), options)) {
    return vcam::fail("could not put the tray icon on the session bus");
  }
  // Claimed after the objects are exported, so a panel that follows the name finds both paths
  // answering.
  if (!bus.registerService(item->service_)) {
    return vcam::fail("could not name the tray icon on the session bus: " +
                      bus.lastError().message().toStdString());
  }
  // A panel that starts again (or starts later) comes with a new watcher: tell it too.
  auto* watcher = new QDBusServiceWatcher(
      WATCHER_SERVICE, bus,
      QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
      item.get());
  auto* raw = item.get();
  connect(watcher, &QDBusServiceWatcher::serviceRegistered, raw, [raw] {
    // Set before `ask_host`, which returns at once without it. A new watcher is taken to have a
    // panel until its answer says otherwise.
    raw->watcher_up_ = true;
    raw->host_ = true;
    (void)raw->register_with_watcher();
    raw->ask_host();
  });
  connect(watcher, &QDBusServiceWatcher::serviceUnregistered, raw, [raw] {
    vcam::log::get(log_target::TRAY)
        ->info("tray icon: its panel went away; closing the window quits Vantorel until one comes");
    raw->watcher_up_ = false;
    // Moves the number on, so an answer of the departed watcher that is still on its way no longer
    // matches and is dropped.
    ++raw->host_question_;
  });
  // Both signals lead to the same question instead of setting the state themselves: when one panel
  // leaves, another may still show the icon.
  for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
    bus.connect(WATCHER_SERVICE, WATCHER_PATH, QStringLiteral("org.kde.StatusNotifierWatcher"),
                QString::fromLatin1(signal), raw, SLOT(ask_host()));
  }
  // Looked up after the subscriptions are in place, so a watcher that appears in between is not
  // missed.
  item->watcher_up_ = watcher_present();
  (void)item->register_with_watcher();
  item->ask_host();
  return item.release();
}

// True means the message was handed to the bus, not that the watcher accepted it; no reply is
// awaited. The watcher gets the service name and finds the item at the protocol's usual path.
bool StatusNotifierItem::register_with_watcher() const {
  auto call = QDBusMessage::createMethodCall(WATCHER_SERVICE, WATCHER_PATH,
                                             QStringLiteral("org.kde.StatusNotifierWatcher"),
                                             QStringLiteral("RegisterStatusNotifierItem"));
  call << service_;
  return QDBusConnection::sessionBus().send(call);
}

// Asks the watcher whether any panel is registered and stores the answer in `host_` when it
// arrives. Without a watcher nothing is asked and `host_` keeps its value.
void StatusNotifierItem::ask_host() {
  if (!watcher_up_) return;
  auto call = QDBusMessage::createMethodCall(WATCHER_SERVICE, WATCHER_PATH,
                                             QStringLiteral("org.freedesktop.DBus.Properties"),
                                             QStringLiteral("Get"));
  call << QStringLiteral("org.kde.StatusNotifierWatcher")
       << QStringLiteral("IsStatusNotifierHostRegistered");
  // Questions can overlap, and only the newest may set the state: if question 3 goes out before
  // the answer to 2 is in, answer 2 is dropped.
  const unsigned question = ++host_question_;
  // Asynchronous, so a panel that hangs does not block the UI thread. After 5000 ms the call
  // finishes with an error, which leaves `host_` as it was.
  auto* pending =
      new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 5000), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this,
          [this, question](QDBusPendingCallWatcher* done) {
            // Deferred, because the watcher object is still emitting the signal that runs this
            // code.
            done->deleteLater();
            if (question != host_question_) return;
            const QDBusMessage reply = done->reply();
            // A watcher that cannot say keeps the benefit of the doubt it was given.
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
            // `Get` wraps each value in a variant, which has to be opened before the boolean can
            // be read.
            const bool shown = reply.arguments().front().value<QDBusVariant>().variant().toBool();
            if (shown != host_) {
              vcam::log::get(log_target::TRAY)
                  ->info(shown ? "tray icon: a panel shows it"
                               : "tray icon: no panel shows it; closing the window quits Vantorel");
            }
            host_ = shown;
          });
}

// Replaces the whole menu. Nodes point into `menu_`, so the copy is made first and the nodes are
// built from it, not from the argument; pointers obtained from `node` before this call are no
// longer valid.
void StatusNotifierItem::install(const tray::Menu& menu) {
  menu_ = menu;
  nodes_.clear();
  Node root;
  std::unordered_map<std::string, int> seen;
  add_nodes(menu_, root, seen);
  // The root has the id 0 that dbusmenu reserves for it and takes no part in `ids_`.
  nodes_[0] = std::move(root);
  // Ids stay with their entries while those are in the menu; the ids of entries long gone (each
  // persona a session ever had) are forgotten once they outnumber the menu's many times over.
  if (ids_.size() > 4 * nodes_.size() + 256) {
    // With 20 nodes the limit is 4 * 20 + 256 = 336, so the 337th key starts the clean-up. An
    // entry that returns afterwards gets a new number, and since `next_id_` only grows, its old
    // one does not pass to another entry.
    std::erase_if(ids_, [this](const auto& key_id) { return !nodes_.contains(key_id.second); });
  }
  // Raised before the signal, so a panel that fetches the layout in response gets a revision no
  // older than the announced one. The 0 names the root: the whole menu is to be read again.
  ++revision_;
  emit layout_updated(revision_, 0);
}

// Walks the menu depth first and adds each entry to its parent in menu order. `seen` is shared by
// all levels, so an identifier repeated in another submenu still gets a key of its own.
void StatusNotifierItem::add_nodes(const tray::Menu& menu, Node& parent,
                                   std::unordered_map<std::string, int>& seen) {
  for (const auto& entry : menu) {
    // The key of an entry: its identifier, and how often that identifier came before (a record may
    // name a persona twice; separators have none).
    const std::string name =
        entry.kind == tray::MenuEntry::Kind::Separator ? std::string("\x01separator") : entry.id;
    // The count starts at 0 for each name: the second separator of the menu has the number 1,
    // wherever it stands.
    const std::string key = name + '\x01' + std::to_string(seen[name]++);
    // A known key keeps its number and a new one takes the next: if `next_id_` is 9, the entry
    // gets 9 and finds it again at the next `install`. This is what lets `menu_changed` compare an
    // entry with its earlier self.
    auto [it, fresh] = ids_.try_emplace(key, next_id_);
    if (fresh) ++next_id_;
    Node node{it->second, &entry, {}};
    // The subtree is built while the node is still a local, so it is complete when it is stored
    // below.
    if (entry.kind == tray::MenuEntry::Kind::Submenu) add_nodes(entry.entries, node, seen);
    parent.children.push_back(node.id);
    nodes_[node.id] = std::move(node);
  }
}

// Null for an id that is not in the current menu, as when a panel still shows the previous one.
// The pointer holds until the next `install`.
const StatusNotifierItem::Node* StatusNotifierItem::node(int id) const {
  const auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

// The id comes from the bus and can be any number, so it is checked against the current menu:
// unknown ids, the root and disabled entries are ignored, whatever the panel displayed.
void StatusNotifierItem::clicked(int id) {
  const auto* n = node(id);
  if (!n || !n->entry || !n->entry->enabled) return;
  const auto kind = n->entry->kind;
  // Separators and submenus have no action of their own, so a click on one ends here.
  if (kind == tray::MenuEntry::Kind::Item || kind == tray::MenuEntry::Kind::Check) {
    on_click_(n->entry->id);
  }
}

}  // namespace desktop

#include "status_notifier.moc"
