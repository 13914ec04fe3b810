"""A private D-Bus session bus, and the StatusNotifierWatcher stand-in on it."""

import os
import subprocess
import sys
import tempfile

from kmrtest import procs

WATCHER_SCRIPT = os.path.join(os.path.dirname(__file__), "sni_watcher.py")


class SessionBus(procs.Fixture):
    """dbus-daemon --session of our own; `address` is its bus address. The
    services it starts on demand (the accessibility bus, say) get a home,
    runtime and cache directory of its own, removed with it, so that they
    write nothing into the user's, and are ended with it. Context manager."""

    def __init__(self):
        self.proc = None
        self.address = None

    def _start(self, stack):
        home = stack.enter_context(tempfile.TemporaryDirectory(prefix="kmr-bus-", ignore_cleanup_errors=True))
        runtime = os.path.join(home, "run")
        os.mkdir(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_"))}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"))
        self.proc = stack.enter_context(procs.Helper(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog", "--print-address=1"],
            env=env, stdout=subprocess.PIPE, text=True, own_group=True))
        self.address = self.proc.popen.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not report its address")


class TrayWatcher(procs.Fixture):
    """sni_watcher.py on the bus at `address`. `events` holds its lines
    ("item <name> <path> <observed>", ...). With `observe`, registrations are
    answered late and report whether that file held the start line by then.
    Context manager; entered once the watcher owns its name."""

    def __init__(self, address, observe=None):
        self.address = address
        self.observe = observe
        self.proc = None

    def _start(self, stack):
        args = [sys.executable, WATCHER_SCRIPT]
        if self.observe:
            args += ["--observe", self.observe]
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.proc = stack.enter_context(procs.Process(args, env=env, stdin=False))
        self.proc.wait_ready(lambda: self.proc.stdout.wait_for("ready", 0), 15,
                             detail=lambda: "\n".join(self.proc.stderr.texts()))

    @property
    def events(self):
        return self.proc.stdout

    def wait_for_item(self, timeout=15, nth=1):
        """The nth registration as (bus name, object path, observed), or None."""
        seen = 0
        start = 0
        while True:
            line = self.events.wait_for("item ", timeout, start)
            if not line:
                return None
            seen += 1
            if seen == nth:
                _, name, path, observed = line.text.split(" ")
                return name, path, observed
            start = self.events.lines.index(line) + 1
