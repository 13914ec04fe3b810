"""Base of the tests of the real program: a private X display (with openbox
unless a class says otherwise) shared by the tests of one class, and a
ProgramSession (bus, tray watcher, home) per run of the program."""

import os
import re
import unittest

from kmrdesktop.player import ProgramSession
from kmrtest import procs
from kmrdesktop.xserver import Openbox, Xvfb

PROGRAM = os.environ.get("KMR_PROGRAM", "")
START_LINE = "[KMR] Kalimora Player started\n"


class DesktopCase(unittest.TestCase):
    window_manager = True
    screen = "1280x800x24"  # Xvfb's screen: width x height x depth

    @classmethod
    def setUpClass(cls):
        if not os.access(PROGRAM, os.X_OK):
            raise RuntimeError(f"KMR_PROGRAM is not an executable: {PROGRAM!r}")
        cls.display = cls.enterClassContext(Xvfb(cls.screen)).display
        if cls.window_manager:
            cls.enterClassContext(Openbox(cls.display))

    def session(self, sound=None, tray_watcher=True):
        """A ProgramSession on this class's display, closed after the test."""
        return self.enterContext(ProgramSession(self.display, PROGRAM, sound, tray_watcher))

    def assertExits(self, wait, status, what, output=lambda: ""):
        got = wait(20)
        self.assertEqual(got, status, f"{what}: exit status {got}\n{output()}")


# The page as the user sees it: loaded, the page's own display shown, the
# view visible, and its size and device pixel ratio.
PAGE_SHOWN = """
const full = getComputedStyle(document.getElementById("app-full")).display;
const mini = getComputedStyle(document.getElementById("app-mini")).display;
return {ready: document.readyState, visible: document.visibilityState,
        mode: full === "flex" && mini === "none" ? "full"
            : full === "none" && mini === "block" ? "compact" : full + "/" + mini,
        size: [window.innerWidth, window.innerHeight], ratio: window.devicePixelRatio};
"""

# GLib criticals that only say the session has no input devices (Weston's
# headless backend has no seat, keyboard or pointer); any other critical
# counts.
NO_INPUT_DEVICES = re.compile(r"assertion 'GDK_IS_(SEAT|DEVICE) \((seat|device)\)' failed")
# The program's own messages carry its program name; WebKit's web and
# network processes write theirs under their own names.
OWN_PROCESS = "(com.kalimora.player:"


def criticals(stderr):
    """The GLib critical messages of the program's own process in `stderr`,
    other than those of a session without input devices."""
    return [line for line in stderr.splitlines()
            if line.startswith(OWN_PROCESS) and "-CRITICAL **" in line
            and not NO_INPUT_DEVICES.search(line)]


class PageDriven:
    """Helpers for a test that drives the program's page through a
    DriverSession `self.drive`."""

    def page_shown(self, mode, size, timeout=20):
        """Waits until the page shows `mode` in a visible view of `size`
        (width, height) CSS pixels; returns the PAGE_SHOWN state."""
        state = procs.wait_until(lambda: self._shown(mode, list(size)), timeout, 0.1)
        self.assertTrue(state, f"page not shown in {mode} mode at {size}: "
                               f"{self.drive.driver.execute_script(PAGE_SHOWN)}\n{self.drive.run.stderr()}")
        return state

    def _shown(self, mode, size):
        state = self.drive.driver.execute_script(PAGE_SHOWN)
        ok = ((state["ready"], state["visible"], state["mode"], state["size"]) ==
              ("complete", "visible", mode, size))
        return state if ok else None

    def press(self, element_id):
        """A click the page dispatches itself once this call has returned,
        so that a press that hides, resizes or closes the window does not
        hold the driver's answer."""
        self.drive.driver.execute_script(
            "setTimeout(() => document.getElementById(arguments[0]).click(), 0);", element_id)

    def host_query(self, operation):
        """A read-only window operation of the host, answered for the page."""
        return self.drive.driver.execute_async_script(
            """const [operation, done] = arguments;
               __BRIDGE_INTERNALS__.invoke(operation, {}).then(done, e => done({error: String(e)}));""",
            operation)
