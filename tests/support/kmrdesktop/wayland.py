"""Weston's headless backend as a private Wayland session, with or without
XWayland."""

import os
import re
import tempfile

from kmrtest import procs

# Every X server, Xvfb included, makes its socket in this shared folder;
# Weston's XWayland module expects it to exist.
X11_SOCKET_DIR = "/tmp/.X11-unix"


class Weston(procs.Fixture):
    """weston --backend=headless-backend.so, with XWayland when `xwayland`.
    Its runtime directory, socket, log and home are in a temporary folder of
    its own. `wayland_display` is the socket's absolute path (what a client
    puts into WAYLAND_DISPLAY); `display` is XWayland's ":N", or None.
    Context manager; entered once the session accepts clients."""

    def __init__(self, xwayland, size=(1280, 800)):
        self.xwayland, self.size = xwayland, size
        self.proc = None
        self.display = None

    def _start(self, stack):
        tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="kmr-weston-", ignore_cleanup_errors=True))
        runtime = os.path.join(tmp, "run")
        os.mkdir(runtime, 0o700)
        self.log = os.path.join(tmp, "weston.log")
        self.wayland_display = os.path.join(runtime, "wayland-kmr")
        args = ["weston", "--backend=headless-backend.so", "--no-config", "--idle-time=0",
                f"--width={self.size[0]}", f"--height={self.size[1]}",
                "--socket=wayland-kmr", f"--log={self.log}"]
        if self.xwayland:
            if not os.path.isdir(X11_SOCKET_DIR):
                os.makedirs(X11_SOCKET_DIR, exist_ok=True)
                os.chmod(X11_SOCKET_DIR, 0o1777)  # as an X server makes it
            args.append("--xwayland")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("WAYLAND_", "DISPLAY", "XDG_", "DBUS_"))}
        # Mesa (XWayland's glamor) keeps its shader cache under
        # XDG_CACHE_HOME, else in the account's home directory, whatever HOME
        # says.
        env.update(XDG_RUNTIME_DIR=runtime, HOME=tmp, XDG_CACHE_HOME=os.path.join(tmp, "cache"))
        self.proc = stack.enter_context(procs.Helper(args, env=env))
        self.proc.wait_ready(self._ready, 20, 0.05, detail=self.read_log)

    def _ready(self):
        if not os.path.exists(self.wayland_display):
            return False
        if not self.xwayland:
            return True
        match = re.search(r"xserver listening on display (:\d+)", self.read_log())
        if match:
            self.display = match.group(1)
        return bool(match)

    def read_log(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def session_env(env, weston):
    """`env` (a program's environment) moved onto the Weston session: its
    Wayland socket, and XWayland's display or none."""
    env = dict(env, WAYLAND_DISPLAY=weston.wayland_display)
    env.pop("DISPLAY", None)
    if weston.display:
        env["DISPLAY"] = weston.display
    return env
