"""Xvfb on a free display number, and openbox as its window manager."""

import os
import random
import subprocess
import tempfile

from kmrtest import procs


ATTEMPTS = 5


class Xvfb(procs.Fixture):
    """A private X server; `display` is ":N". Context manager."""

    def __init__(self, size="1280x800x24"):
        self.size = size
        self.proc = None
        self.display = None

    def _start(self, stack):
        # Mesa (GLX) keeps its shader cache under XDG_CACHE_HOME, else in the
        # account's home directory, whatever HOME says.
        home = stack.enter_context(tempfile.TemporaryDirectory(prefix="kmr-xvfb-"))
        env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"))
        # The number is chosen here, not by Xvfb (-displayfd alone): Xvfb
        # picks the first number whose socket it can bind, and in a network
        # namespace of a test's own (the tests on the station ports) that is
        # every number, so two servers started at once took the same one and
        # one of them died on the other's lock or compiled keymap. Given a
        # number, Xvfb holds to its lock file, which all namespaces share.
        log = os.path.join(home, "xvfb.log")
        for _ in range(ATTEMPTS):
            number = str(random.randrange(100, 10000))
            read_fd, write_fd = os.pipe()
            with os.fdopen(read_fd) as pipe, open(log, "w") as log_file:
                try:
                    proc = procs.Helper(
                        ["Xvfb", ":" + number, "-displayfd", str(write_fd), "-screen", "0", self.size,
                         "-nolisten", "tcp", "-noreset"],
                        pass_fds=(write_fd,), env=env, stderr=log_file)
                finally:
                    os.close(write_fd)
                reported = pipe.readline().strip()
            if reported == number:
                self.proc = stack.enter_context(proc)
                self.display = ":" + number
                return
            proc.end()  # the number was taken: another one
        with open(log) as f:
            raise RuntimeError(f"Xvfb did not start in {ATTEMPTS} attempts; the last said:\n{f.read()}")


class Openbox(procs.Fixture):
    """openbox on `display`, with its default configuration; entered once
    it manages the screen. Context manager."""

    def __init__(self, display):
        self.display = display
        self.proc = None

    def _start(self, stack):
        home = stack.enter_context(tempfile.TemporaryDirectory(prefix="kmr-openbox-"))
        env = dict(os.environ, DISPLAY=self.display, HOME=home,
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"))
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.proc = stack.enter_context(procs.Helper(["openbox", "--sm-disable"], env=env))
        self.proc.wait_ready(self._managing, 10)

    def _managing(self):
        out = subprocess.run(["xprop", "-display", self.display, "-root",
                              "_NET_SUPPORTING_WM_CHECK"],
                             capture_output=True, text=True).stdout
        return "window id #" in out
