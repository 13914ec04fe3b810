"""A StatusNotifierWatcher stand-in on a session bus, so that tray items
register over D-Bus as they do on a desktop with a tray host.

Run as a program: owns org.kde.StatusNotifierWatcher, reports each event as
one line on standard output ("ready", "item <bus name> <object path>
<observed>", "host <bus name>"). With --observe FILE, each item's
registration is answered only after a short delay, and <observed> says
whether FILE held the start line at the moment of the answer ("line" or
"no-line"), which shows whether the item's program waited for its
registration before writing it."""

import argparse
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
WATCHER_IFACE = "org.kde.StatusNotifierWatcher"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
START_LINE = "[KMR] Kalimora Player started"
REPLY_DELAY_MS = 400


def report(text):
    print(text, flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus, observe):
        super().__init__(bus, WATCHER_PATH)
        self._bus = bus
        self._observe = observe
        self._items = []
        self._hosts = []
        bus.add_signal_receiver(self._owner_changed, "NameOwnerChanged",
                                "org.freedesktop.DBus", "org.freedesktop.DBus",
                                "/org/freedesktop/DBus")

    @dbus.service.method(WATCHER_IFACE, in_signature="s", out_signature="",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def RegisterStatusNotifierItem(self, service, sender=None, reply=None, error=None):
        # Items pass either their object path or a bus name of their own.
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        entry = name + path

        def answer():
            report(f"item {name} {path} {self._observed()}")
            if entry not in self._items:
                self._items.append(entry)
                self.StatusNotifierItemRegistered(entry)
            reply()
            return False

        if self._observe:
            GLib.timeout_add(REPLY_DELAY_MS, answer)
        else:
            answer()

    @dbus.service.method(WATCHER_IFACE, in_signature="s", out_signature="",
                         sender_keyword="sender")
    def RegisterStatusNotifierHost(self, service, sender=None):
        self._hosts.append(sender)
        report(f"host {sender}")
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self._items, signature="s"),
            # A tray host is always there for the items to show in.
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface != WATCHER_IFACE or prop not in self._properties():
            raise dbus.exceptions.DBusException(
                f"no property {interface}.{prop}",
                name="org.freedesktop.DBus.Error.UnknownProperty")
        return self._properties()[prop]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != WATCHER_IFACE:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary(self._properties(), signature="sv")

    def _observed(self):
        if not self._observe:
            return "-"
        try:
            with open(self._observe, errors="replace") as f:
                return "line" if START_LINE in f.read() else "no-line"
        except FileNotFoundError:
            return "no-line"

    def _owner_changed(self, name, old, new):
        if new:
            return
        for entry in [e for e in self._items if e.startswith(name + "/")]:
            self._items.remove(entry)
            report(f"gone {entry}")
            self.StatusNotifierItemUnregistered(entry)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--observe", help="file checked for the start line")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, args.observe)
    if bus.request_name(WATCHER_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        sys.exit("sni_watcher: name taken")
    report("ready")
    GLib.MainLoop().run()
    del watcher


if __name__ == "__main__":
    main()
