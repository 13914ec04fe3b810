"""Base of the tests of the real program: a private X display (with openbox
unless a class says otherwise) shared by the tests of one class, and a
ProgramSession (bus, tray watcher, home) per run of the program."""

import contextlib
import os
import unittest

from kmrdesktop.player import ProgramSession
from kmrdesktop.xserver import Openbox, Xvfb

PROGRAM = os.environ.get("KMR_PROGRAM", "")
START_LINE = "[KMR] Kalimora Player started\n"


class DesktopCase(unittest.TestCase):
    window_manager = True

    @classmethod
    def setUpClass(cls):
        if not os.access(PROGRAM, os.X_OK):
            raise RuntimeError(f"KMR_PROGRAM is not an executable: {PROGRAM!r}")
        with contextlib.ExitStack() as stack:
            cls.display = stack.enter_context(Xvfb()).display
            if cls.window_manager:
                stack.enter_context(Openbox(cls.display))
            cls._desktop = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        cls._desktop.close()

    def session(self, sound=None):
        """A ProgramSession on this class's display, closed after the test."""
        session = ProgramSession(self.display, PROGRAM, sound)
        session.__enter__()
        self.addCleanup(session.__exit__, None, None, None)
        return session

    def assertExits(self, wait, status, what, output=lambda: ""):
        got = wait(20)
        self.assertEqual(got, status, f"{what}: exit status {got}\n{output()}")
