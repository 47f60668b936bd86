#!/usr/bin/env python3
"""A stand-in panel for StatusNotifierItem tests, on whatever session bus the environment names.

  sni_host.py serve          owns org.kde.StatusNotifierWatcher and counts as its host (a panel),
                             as KDE Plasma or GNOME's AppIndicator extension do; runs until killed
  sni_host.py serve-hostless the same watcher with no host until one registers
  sni_host.py host           registers a host with the watcher, as a panel that starts does
  sni_host.py read           prints the registered item as a panel reads it, as JSON: its icon,
                             tooltip and status, and its menu through com.canonical.dbusmenu
  sni_host.py click ID       clicks menu entry ID, as a panel does when the user picks it
  sni_host.py activate X Y   a primary click on the icon at (X, Y)
"""
import json
import sys

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus, hosted):
        self.items = []
        self.hosted = hosted
        super().__init__(dbus.service.BusName(WATCHER, bus), WATCHER_PATH)
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged",
                                "org.freedesktop.DBus")

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # A bus name, or an object path on the caller's own connection.
        entry = (sender + service) if service.startswith("/") else service
        if entry not in self.items:
            self.items.append(entry)
            self.StatusNotifierItemRegistered(entry)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        self.hosted = True
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    def owner_changed(self, name, old, new):
        if new:
            return
        for entry in [e for e in self.items if e == name or e.startswith(name + "/")]:
            self.items.remove(entry)
            self.StatusNotifierItemUnregistered(entry)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(self.hosted),
            "ProtocolVersion": dbus.Int32(0),
        }


def native(value):
    if isinstance(value, (dbus.Array, list)):
        return [native(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [native(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): native(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte)):
        return int(value)
    return value


def item(bus):
    watcher = bus.get_object(WATCHER, WATCHER_PATH)
    items = watcher.Get(WATCHER, "RegisteredStatusNotifierItems",
                        dbus_interface=dbus.PROPERTIES_IFACE)
    if len(items) != 1:
        sys.exit(f"sni_host: {len(items)} items registered, not one")
    service, _, path = str(items[0]).partition("/")
    return bus.get_object(service, "/" + (path or "StatusNotifierItem"))


def layout_of(node):
    ident, properties, children = node
    out = {"id": int(ident)}
    out.update(native(properties))
    if children:
        out["children"] = [layout_of(child) for child in children]
    return out


def read(bus):
    sni = item(bus)
    props = sni.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
    out = {
        "IconName": str(props["IconName"]),
        "IconThemePath": str(props.get("IconThemePath", "")),
        # Sizes only, and whether any pixel is opaque.
        "IconPixmap": [[int(w), int(h), any(bytes(data)[i] for i in range(0, len(data), 4))]
                       for (w, h, data) in props["IconPixmap"]],
        "ToolTip": str(props["ToolTip"][2]),
        "Status": str(props["Status"]),
        "ItemIsMenu": bool(props["ItemIsMenu"]),
        "Menu": str(props["Menu"]),
    }
    menu = bus.get_object(sni.bus_name, props["Menu"])
    revision, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    out["revision"] = int(revision)
    out["layout"] = layout_of(root)
    return out


def main():
    from dbus.mainloop.glib import DBusGMainLoop
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command in ("serve", "serve-hostless"):
        from gi.repository import GLib
        Watcher(bus, command == "serve")
        print("serving", flush=True)
        GLib.MainLoop().run()
    elif command == "read":
        print(json.dumps(read(bus), ensure_ascii=False))
    elif command == "host":
        bus.get_object(WATCHER, WATCHER_PATH).RegisterStatusNotifierHost(
            "org.kde.StatusNotifierHost-stand-in", dbus_interface=WATCHER)
    elif command == "click" and len(sys.argv) == 3:
        sni = item(bus)
        menu_path = sni.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        menu = bus.get_object(sni.bus_name, menu_path)
        menu.Event(dbus.Int32(int(sys.argv[2])), "clicked", dbus.Int32(0, variant_level=1),
                   dbus.UInt32(0), dbus_interface=MENU)
    elif command == "activate" and len(sys.argv) == 4:
        item(bus).Activate(dbus.Int32(int(sys.argv[2])), dbus.Int32(int(sys.argv[3])),
                           dbus_interface=ITEM)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
