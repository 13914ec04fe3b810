"""The program's tray item as a tray host sees it over D-Bus: its
StatusNotifierItem properties and its com.canonical.dbusmenu menu."""

import time

import dbus

ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS_IFACE = "org.freedesktop.DBus.Properties"


class TrayItem:
    """One registered item: `name` (its bus name) and `path`."""

    def __init__(self, address, name, path):
        self.bus = dbus.bus.BusConnection(address)
        self.name, self.path = name, path

    def close(self):
        self.bus.close()

    def properties(self):
        obj = self.bus.get_object(self.name, self.path, introspect=False)
        return obj.GetAll(ITEM_IFACE, dbus_interface=PROPS_IFACE)

    def _menu(self):
        menu_path = self.properties()["Menu"]
        return self.bus.get_object(self.name, menu_path, introspect=False)

    def menu_entries(self):
        """[(id, label, enabled, visible, type)] of the menu's top level."""
        _, layout = self._menu().GetLayout(0, -1, dbus.Array([], signature="s"),
                                           dbus_interface=MENU_IFACE)
        entries = []
        for child in layout[2]:
            item_id, props, _ = child
            entries.append((int(item_id), str(props.get("label", "")),
                            bool(props.get("enabled", True)),
                            bool(props.get("visible", True)),
                            str(props.get("type", "standard"))))
        return entries

    def click(self, label):
        """Sends the "clicked" event of the entry labelled `label`, as a tray
        host does when the user picks it: without waiting for a reply, which
        a program that quits on it may never send."""
        matches = [e[0] for e in self.menu_entries() if e[1] == label]
        if len(matches) != 1:
            raise LookupError(f"menu has {len(matches)} entries labelled {label!r}")
        self._menu().Event(matches[0], "clicked", dbus.Int32(0, variant_level=1),
                           dbus.UInt32(int(time.time()) & 0xFFFFFFFF),
                           dbus_interface=MENU_IFACE, ignore_reply=True)
        self.bus.flush()
