"""Xvfb on a free display number, and openbox as its window manager."""

import os
import subprocess
import tempfile

from kmrtest import procs


class Xvfb:
    """A private X server; `display` is ":N". Context manager."""

    def __init__(self, size="1280x800x24"):
        self.size = size
        self.proc = None
        self.display = None

    def __enter__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.size,
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.__exit__()
            raise RuntimeError("Xvfb did not report a display number")
        self.display = ":" + number
        return self

    def __exit__(self, *exc):
        if self.proc:
            procs.end_pid(self.proc.pid)
            self.proc.wait()
            self.proc = None


class Openbox:
    """openbox on `display`, with its default configuration; entered once
    it manages the screen. Context manager."""

    def __init__(self, display):
        self.display = display
        self.proc = None
        self.home = None

    def __enter__(self):
        self.home = tempfile.TemporaryDirectory(prefix="kmr-openbox-")
        env = dict(os.environ, DISPLAY=self.display, HOME=self.home.name,
                   XDG_CONFIG_HOME=os.path.join(self.home.name, "config"))
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.proc = subprocess.Popen(
            ["openbox", "--sm-disable"], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not procs.wait_until(self._managing, 10):
            self.__exit__()
            raise RuntimeError("openbox did not start managing the screen")
        return self

    def _managing(self):
        if self.proc.poll() is not None:
            raise RuntimeError("openbox ended at start")
        out = subprocess.run(["xprop", "-display", self.display, "-root",
                              "_NET_SUPPORTING_WM_CHECK"],
                             capture_output=True, text=True).stdout
        return "window id #" in out

    def __exit__(self, *exc):
        if self.proc:
            procs.end_pid(self.proc.pid)
            self.proc.wait()
            self.proc = None
        if self.home:
            self.home.cleanup()
            self.home = None
