"""The real program in a Wayland session (Weston's headless backend): with
XWayland it runs as an X11 client, so that the compact strip can be kept
above; without XWayland it runs on Wayland itself, the strip switches
without being kept above and one warning line says so. Either way the page
is shown, no GLib critical of the program's own is written, and closing the
window ends the program with status 0."""

import unittest

from selenium.common.exceptions import WebDriverException

from kmrdesktop import x11
from kmrdesktop.player import ProgramSession
from kmrdesktop.wayland import Weston, session_env
from kmrtest import procs
from shellcase import PROGRAM, START_LINE, PageDriven, criticals

KEEP_ABOVE_WARNING = ("[KMR] Warning: this Wayland session has no XWayland, so the compact "
                      "strip cannot be kept above other windows")
WM_CLASS = "com.kalimora.player"
ABOVE = "_NET_WM_STATE_ABOVE"


class WestonCase(PageDriven, unittest.TestCase):
    """One Weston session per class, XWayland when `xwayland`; each test
    drives its own program through WebDriver."""

    xwayland = False

    @classmethod
    def setUpClass(cls):
        cls.weston = cls.enterClassContext(Weston(cls.xwayland))

    def start(self, tray_watcher):
        """The program in this session, its start line written."""
        session = self.enterContext(ProgramSession(self.weston.display or "", PROGRAM, tray_watcher=tray_watcher))
        session.env = session_env(session.env, self.weston)
        self.drive = session.drive()
        self.assertTrue(procs.wait_until(lambda: START_LINE in self.drive.run.stdout(), 20),
                        "no start line:\n" + self.drive.run.stderr())
        return session

    def switch(self, button, mode, size):
        self.press(button)
        return self.page_shown(mode, size)

    def assertClosesWith0(self):
        try:
            self.press("btn-close")
        except WebDriverException:
            pass  # the closing window may take the call's answer with it
        status = self.drive.run.wait_status(20)
        self.assertEqual(status, 0, "after the page's close button:\n" + self.drive.run.stderr())

    def assertOwnOutput(self, warnings):
        stderr = self.drive.run.stderr()
        self.assertEqual(criticals(stderr), [], stderr)
        self.assertEqual(stderr.splitlines().count(KEEP_ABOVE_WARNING), warnings, stderr)
        self.assertEqual(self.drive.run.stdout().count(START_LINE), 1)


class WithXWayland(WestonCase):
    xwayland = True

    def test_runs_as_an_x11_window_whose_strip_is_360_by_48_and_asked_to_be_kept_above(self):
        self.start(tray_watcher=True)
        self.page_shown("full", (400, 460))
        pid = self.drive.run.pid()
        windows = procs.wait_until(lambda: x11.viewable_windows_of(self.weston.display, pid, WM_CLASS), 10)
        self.assertEqual(len(windows or []), 1, "no X11 window of the program on XWayland")
        window = windows[0]
        self.assertEqual(x11.size(self.weston.display, window), (400, 460))

        # The page hides the window while it switches and maps it again with
        # the states it asks for; Weston's own window manager keeps only the
        # states it supports, so the program's writes are what is checked:
        # they are what GNOME's and KDE's window managers act on.
        for button, mode, size, above in (("btn-mini", "compact", (360, 48), True),
                                          ("mini-expand", "full", (400, 460), False)):
            with x11.StateWrites(self.weston.display) as writes:
                self.switch(button, mode, size)
                self.assertTrue(
                    procs.wait_until(lambda: x11.size(self.weston.display, window) == size, 10),
                    f"{mode} window is {x11.size(self.weston.display, window)}")
            program_writes = writes.by_owner(window)
            self.assertTrue(program_writes, f"{mode}: the program wrote no _NET_WM_STATE")
            # What the window manager reads as the window appears is the
            # last write before the program maps it again.
            at_map = writes.before_last_map(window)
            self.assertIsNotNone(at_map, f"{mode}: no _NET_WM_STATE written before a map: {program_writes}")
            self.assertEqual(ABOVE in at_map, above, f"{mode}: {at_map} of the writes {program_writes}")

        self.assertOwnOutput(warnings=0)
        self.assertClosesWith0()


class WithoutXWayland(WestonCase):
    def test_runs_on_wayland_and_the_strip_switches_with_one_warning(self):
        # With a tray host the item registers over D-Bus as anywhere else;
        # without one, the fallback to a tray that Wayland does not have is
        # where GTK's critical came from.
        for tray_watcher in (True, False):
            with self.subTest(tray_watcher=tray_watcher):
                session = self.start(tray_watcher)
                if tray_watcher:
                    item, _ = session.tray_item()
                    self.assertIsNotNone(item, "no tray item:\n" + self.drive.run.stderr())
                self.page_shown("full", (400, 460))

                for _ in range(2):
                    self.switch("btn-mini", "compact", (360, 48))
                    self.assertEqual(self.host_query("window.inner_size"), {"width": 360, "height": 48})
                    self.switch("mini-expand", "full", (400, 460))
                    self.assertEqual(self.host_query("window.inner_size"), {"width": 400, "height": 460})

                self.assertOwnOutput(warnings=1)
                self.assertClosesWith0()


if __name__ == "__main__":
    unittest.main()
