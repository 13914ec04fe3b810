"""The accessibility bus of a private session, and the program's accessible
tree as a screen reader sees it through AT-SPI (pyatspi)."""

import contextlib
import json
import os
import subprocess
import time

import dbus

from kmrtest import procs

BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
PROBE = os.path.join(os.path.dirname(__file__), "atspi_probe.py")
PYTHON = "/usr/bin/python3"  # Debian's, which has pyatspi
PROBE_TIMEOUT = 60  # seconds; walking a web document is slow on a busy machine


def accessible_env(env):
    """`env` with the toolkit's accessibility bridge left on."""
    return {k: v for k, v in env.items() if k != "NO_AT_BRIDGE"}


class AccessibilityBus(procs.Fixture):
    """at-spi-bus-launcher on the session bus of `env`: it owns org.a11y.Bus
    there and runs the accessibility bus (and, through it, the registry)
    for the programs of that session. Context manager; entered once the
    name is owned, ended by PID, and the bus and registry with it (the
    registry does not always end when its bus goes)."""

    def __init__(self, env):
        self.env = env
        self.proc = None

    def _start(self, stack):
        # Its output is left out: the buses it starts inherit the descriptors
        # and may outlive it by a moment.
        self.proc = stack.enter_context(procs.Helper([BUS_LAUNCHER, "--launch-immediately"], env=self.env,
                                                     own_group=True))
        with contextlib.closing(dbus.bus.BusConnection(self.env["DBUS_SESSION_BUS_ADDRESS"])) as bus:
            self.proc.wait_ready(lambda: bus.name_has_owner("org.a11y.Bus"), 15, 0.1,
                                 detail=lambda: "org.a11y.Bus has no owner")


def _probe(env, *args):
    done = subprocess.run([PYTHON, PROBE, *args], env=env, capture_output=True, text=True,
                          timeout=PROBE_TIMEOUT)
    if done.returncode != 0:
        raise RuntimeError(f"atspi_probe {args}: {done.stderr}")
    return json.loads(done.stdout)


def tree(env, app):
    """The accessible tree of application `app` as [depth, role, name, value]
    rows in document order, or None while the application is not there or
    its tree changed under the walk."""
    return _probe(env, "tree", app)


def press(env, app, name, timeout=10):
    """Does the action of the push button `name`; True when it was done.
    A walk that met a node going away (the page was changing) is tried
    again for up to `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        done = _probe(env, "press", app, name)
        if done is not None or time.monotonic() >= deadline:
            return bool(done)
        time.sleep(0.2)
