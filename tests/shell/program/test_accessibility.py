"""The real program as a screen reader meets it, through AT-SPI on the
private session's accessibility bus: every control of both display modes
with its role and name (icon-only buttons by their tooltip text), the slider
with its name and value, the status with its text, and controls pressed
through their accessible action."""

import unittest

from kmrdesktop import accessibility
from kmrtest import procs
from shellcase import START_LINE, DesktopCase

APP = "com.kalimora.player"
CONTROL_ROLES = ("push button", "toggle button", "slider", "status bar", "link", "entry")

# (role, name, value) in reading order. The status shows what became of a
# play: without a sound device, OFFLINE.
FULL_MODE = [
    ("push button", "Compact Mode", None),
    ("push button", "Minimize to Tray", None),
    ("push button", "Close", None),
    ("status bar", "OFFLINE", None),
    ("push button", "Play/Stop", None),
    ("push button", "Mute/Unmute", None),
    ("slider", "Volume", 30.0),
    ("push button", "TWITCH", None),
    ("push button", "DISCORD", None),
]
COMPACT_MODE = [
    ("push button", "Mute", None),
    ("push button", "Full Mode", None),
    ("push button", "Close", None),
]


class ScreenReader(DesktopCase):
    def controls(self):
        rows = accessibility.tree(self.env, APP) or []
        return [(role, name, value) for _, role, name, value in rows if role in CONTROL_ROLES]

    def wait_controls(self, expected, what, status=None):
        """Waits for `expected`; with `status`, the status row may show any
        of those texts."""
        def seen():
            controls = self.controls()
            if status:
                controls = [("status bar", "OFFLINE", None) if role == "status bar" and name in status
                            else (role, name, value) for role, name, value in controls]
            return controls if controls == expected else None
        self.assertEqual(procs.wait_until(seen, 45, 0.5) or self.controls(), expected,
                         what + "\n" + self.run.stderr())

    def press(self, name):
        self.assertTrue(accessibility.press(self.env, APP, name), f"no action on {name!r}")

    def test_every_control_has_its_role_and_name_in_both_modes(self):
        session = self.session()
        self.env = accessibility.accessible_env(session.env)
        self.enterContext(accessibility.AccessibilityBus(self.env))
        self.run = session.launch(env=self.env)
        self.assertTrue(procs.wait_until(lambda: START_LINE in self.run.stdout(), 20), self.run.stderr())

        # Whether the start-up status check finds a station on the page's feed
        # port is not up to this test.
        self.wait_controls(FULL_MODE, "the full player", status=("READY", "OFFLINE"))
        self.assertTrue(procs.wait_until(lambda: "Failed to open audio output" in self.run.stderr(), 20))
        self.press("Play/Stop")
        self.wait_controls(FULL_MODE, "the status after a play that failed")
        self.press("Mute/Unmute")
        muted = [(role, name, 0.0 if role == "slider" else value) for role, name, value in FULL_MODE]
        self.wait_controls(muted, "the slider's value after muting")

        self.press("Compact Mode")
        self.wait_controls(COMPACT_MODE, "the compact strip")
        self.press("Full Mode")
        self.wait_controls(muted, "the full player again")


if __name__ == "__main__":
    unittest.main()
