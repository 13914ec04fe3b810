"""The program's media player (MPRIS 2) as desktop clients see it on a
private session bus: through playerctl, Debian's MPRIS client, and through
dbus-python for what playerctl does not show."""

import os
import subprocess

import dbus

from kmrtest import procs

BUS_PREFIX = "org.mpris.MediaPlayer2."
OBJECT_PATH = "/org/mpris/MediaPlayer2"
ROOT_IFACE = "org.mpris.MediaPlayer2"
PLAYER_IFACE = "org.mpris.MediaPlayer2.Player"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
PLAYERCTL_TIMEOUT = 20  # seconds for one playerctl call on a busy machine


def _env(address):
    return dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)


def playerctl(address, *args, player=None):
    """Runs playerctl on the bus at `address`, for `player` (a name as
    `playerctl -l` lists it) when given; returns (exit status, stdout
    stripped, stderr)."""
    command = ["playerctl"] + ([f"--player={player}"] if player else []) + list(args)
    done = subprocess.run(command, env=_env(address), capture_output=True, text=True,
                          timeout=PLAYERCTL_TIMEOUT)
    return done.returncode, done.stdout.strip(), done.stderr


def players(address):
    """The players playerctl lists, in its order."""
    _, out, _ = playerctl(address, "--list-all")
    return out.splitlines()


def wait_for_players(address, expected, timeout=20):
    """Waits until playerctl lists exactly `expected` (in any order); returns
    what it lists then."""
    listed = procs.wait_until(lambda: sorted(players(address)) == sorted(expected) and players(address),
                              timeout, 0.2)
    return listed or players(address)


class Follow(procs.Fixture):
    """`playerctl --follow` of `args` for `player`: prints a line on every
    change the player signals (PropertiesChanged). `lines` is its output.
    Context manager; entered once the first line (the present value) is out."""

    def __init__(self, address, player, *args):
        self.command = ["playerctl", f"--player={player}", "--follow", *args]
        self.address = address
        self.proc = None

    def _start(self, stack):
        self.proc = stack.enter_context(procs.Process(self.command, env=_env(self.address), stdin=False))
        self.proc.wait_ready(self.proc.stdout.texts, PLAYERCTL_TIMEOUT,
                             detail=lambda: "\n".join(self.proc.stderr.texts()))

    @property
    def lines(self):
        return self.proc.stdout.texts()

    def wait_for(self, text, start, timeout=15):
        """Waits for a line equal to `text` among the lines from index
        `start` on (len(lines) taken before the change); True once it came."""
        return bool(self.proc.stdout.wait_for(lambda line: line == text, timeout, start))


class MediaPlayer:
    """The player `name` ("kalimora", "kalimora.instance<PID>") over
    dbus-python: its properties and methods as any MPRIS client calls them."""

    def __init__(self, address, name):
        self.bus = dbus.bus.BusConnection(address)
        self.object = self.bus.get_object(BUS_PREFIX + name, OBJECT_PATH, introspect=False)

    def close(self):
        self.bus.close()

    def properties(self, interface):
        return self.object.GetAll(interface, dbus_interface=PROPS_IFACE)

    def set(self, interface, name, value):
        self.object.Set(interface, name, value, dbus_interface=PROPS_IFACE)

    def call(self, interface, method, *args):
        return getattr(self.object, method)(*args, dbus_interface=interface)
