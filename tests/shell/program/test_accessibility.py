"""The real program as a screen reader meets it, through AT-SPI on the
private session's accessibility bus: every control of both display modes
with its role and name (icon-only buttons by their tooltip text), the slider
with its name and value, the status with its text, and controls pressed
through their accessible action: Play heard, Mute silent."""

import math
import time
import unittest

from kmrdesktop import accessibility
from kmrtest import procs, pulse, station, tone
from shellcase import START_LINE, DesktopCase

APP = "com.kalimora.player"
CONTROL_ROLES = ("push button", "toggle button", "slider", "status bar", "link", "entry")
STREAM_PORT, FEED_PORT = 8020, 9001  # the page's own station ports
TONE_HZ = 440
LEVEL_AT_30 = 0.3 * station.DemoStation.TONE_AMPLITUDE / math.sqrt(2)  # RMS of the tone at volume 30


def full_mode(status, volume=30.0, play="Play/Stop"):
    """(role, name, value) in reading order; the play button is named by its
    tooltip, which says "Stop" while playing."""
    return [
        ("push button", "Compact Mode", None),
        ("push button", "Minimize to Tray", None),
        ("push button", "Close", None),
        ("status bar", status, None),
        ("push button", play, None),
        ("push button", "Mute/Unmute", None),
        ("slider", "Volume", volume),
        ("push button", "TWITCH", None),
        ("push button", "DISCORD", None),
    ]


COMPACT_MODE = [
    ("push button", "Mute", None),
    ("push button", "Full Mode", None),
    ("push button", "Close", None),
]


class ScreenReader(DesktopCase):
    """With the demo station on the page's ports and a sound server whose
    sink is recorded, so that a press through AT-SPI is heard."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pulse = cls.enterClassContext(pulse.PulseServer())
        cls.recorder = cls.enterClassContext(pulse.Recorder(cls.pulse, tone.RATE))
        cls.enterClassContext(station.DemoStation(programme="tone", tone_hz=TONE_HZ,
                                                  stream_port=STREAM_PORT, feed_port=FEED_PORT))

    def controls(self):
        rows = accessibility.tree(self.env, APP) or []
        return [(role, name, value) for _, role, name, value in rows if role in CONTROL_ROLES]

    def wait_controls(self, expected, what):
        def seen():
            controls = self.controls()
            return controls if controls == expected else None
        self.assertEqual(procs.wait_until(seen, 45, 0.5) or self.controls(), expected,
                         what + "\n" + self.run.stderr())

    def press(self, name):
        self.assertTrue(accessibility.press(self.env, APP, name), f"no action on {name!r}")

    def test_every_control_has_its_role_and_name_in_both_modes_and_presses_act(self):
        session = self.session(sound=self.pulse.env)
        self.env = accessibility.accessible_env(session.env)
        self.enterContext(accessibility.AccessibilityBus(self.env))
        self.run = session.launch(env=self.env)
        self.assertTrue(procs.wait_until(lambda: START_LINE in self.run.stdout(), 20), self.run.stderr())

        self.wait_controls(full_mode("READY"), "the full player")
        pressed = time.monotonic()
        self.press("Play/Stop")
        self.wait_controls(full_mode("LIVE", play="Stop"), "the status after Play")
        level, found = tone.wait_heard(self.recorder, pressed, LEVEL_AT_30, TONE_HZ, 15)
        self.assertIsNotNone(level, f"Play is not heard: {found}\n" + self.run.stderr())

        # The press through the accessibility bus first searches the tree,
        # which takes up to seconds on a loaded machine: the sound must be
        # gone soon after the press is made, timed from when it returns.
        self.press("Mute/Unmute")
        muted = time.monotonic()
        self.wait_controls(full_mode("LIVE", 0.0, "Stop"), "the slider's value after muting")
        self.assertIsNone(tone.still_sounding(self.recorder, muted), self.run.stderr())

        self.press("Compact Mode")
        self.wait_controls(COMPACT_MODE, "the compact strip")
        self.press("Full Mode")
        self.wait_controls(full_mode("LIVE", 0.0, "Stop"), "the full player again")


if __name__ == "__main__":
    unittest.main()
