"""Weston's headless backend as a private Wayland session, with or without
XWayland."""

import os
import re
import subprocess
import tempfile

from kmrtest import procs

# Every X server, Xvfb included, makes its socket in this shared folder;
# Weston's XWayland module expects it to exist.
X11_SOCKET_DIR = "/tmp/.X11-unix"


class Weston:
    """weston --backend=headless-backend.so, with XWayland when `xwayland`.
    Its runtime directory, socket, log and home are in a temporary folder of
    its own. `wayland_display` is the socket's absolute path (what a client
    puts into WAYLAND_DISPLAY); `display` is XWayland's ":N", or None.
    Context manager; entered once the session accepts clients."""

    def __init__(self, xwayland, size=(1280, 800)):
        self.xwayland, self.size = xwayland, size
        self.proc = None
        self.tmp = None
        self.display = None

    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kmr-weston-", ignore_cleanup_errors=True)
        runtime = os.path.join(self.tmp.name, "run")
        os.mkdir(runtime, 0o700)
        self.log = os.path.join(self.tmp.name, "weston.log")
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
        env.update(XDG_RUNTIME_DIR=runtime, HOME=self.tmp.name)
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not procs.wait_until(self._ready, 20, 0.05):
                raise RuntimeError("weston did not start:\n" + self.read_log())
        except Exception:
            self.__exit__()
            raise
        return self

    def _ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError("weston ended at start:\n" + self.read_log())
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

    def __exit__(self, *exc):
        if self.proc:
            procs.end_pid(self.proc.pid)
            self.proc.wait()
            self.proc = None
        if self.tmp:
            self.tmp.cleanup()
            self.tmp = None


def session_env(env, weston):
    """`env` (a program's environment) moved onto the Weston session: its
    Wayland socket, and XWayland's display or none."""
    env = dict(env, WAYLAND_DISPLAY=weston.wayland_display)
    env.pop("DISPLAY", None)
    if weston.display:
        env["DISPLAY"] = weston.display
    return env
