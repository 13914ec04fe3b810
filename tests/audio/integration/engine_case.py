"""Shared set-up of the engine's integration tests: a private PulseAudio
daemon (or PipeWire's server) whose null sink is the default output, a
recorder on its monitor, the demo station carrying a 440 Hz tone, and the
console driver per test."""

import math
import time
import unittest

from kmrtest import engine, pulse, station, tone

TONE_HZ = 440
FULL_LEVEL = station.DemoStation.TONE_AMPLITUDE / math.sqrt(2)  # tone RMS at volume 1.0


def connecting(url):
    return f"[KMR] Connecting to stream: {url}"


def skipping(url):
    return f"[KMR] Skipping stream, newer commands are waiting: {url}"


class EngineTestCase(unittest.TestCase):
    """One sound server, recorder and (if `with_station`) demo station per
    class; one driver per test, each ended by PID at the test's end."""

    with_station = True
    pulse_modules = ()
    sound_server = pulse.PulseServer
    full_level = FULL_LEVEL  # the tone's RMS heard at volume 1.0 on sound_server

    @classmethod
    def setUpClass(cls):
        engine.start_heard_station(cls, tone.RATE, TONE_HZ, cls.with_station, cls.pulse_modules,
                                   cls.sound_server)

    def start_driver(self, env=None):
        driver = engine.AudioDriver(env or self.pulse.env)
        self.addCleanup(driver.end)
        self.driver = driver
        return driver

    def describe(self, driver):
        return driver.describe()

    # --- what is heard ------------------------------------------------------

    def wait_level(self, after, volume, hz=TONE_HZ, timeout=10):
        """Waits for a window recorded after `after` that carries the tone hz
        at the level of `volume`, or for 0 is silent throughout; returns the
        window's steady level."""
        expected = volume * self.full_level
        level, found = tone.wait_heard(self.recorder, after, expected, hz, timeout)
        if level is None:
            self.fail(f"expected {hz} Hz at RMS {expected:.4f} within {timeout}s, "
                      f"last window: {found}" + self.describe(self.driver))
        return level

    def assertSilentAfter(self, after, timeout):
        self.wait_level(after, 0.0, timeout=timeout)

    def assertStopsPromptly(self, sent):
        """The sound is gone soon after the command sent at `sent`, for good."""
        self.assertIsNone(tone.still_sounding(self.recorder, sent), self.describe(self.driver))

    # --- what is written ----------------------------------------------------

    def wait_line(self, stream, prefix, mark, timeout=30):
        line = stream.wait_for(prefix, timeout, mark)
        if line is None:
            self.fail(f"no line starting {prefix!r} within {timeout}s" + self.describe(self.driver))
        return line

    def engine_lines(self, driver, mark):
        """Engine lines on stdout since mark, without outcome events."""
        return [t for t in driver.stdout.texts()[mark[0]:] if not t.startswith("outcome: ")]

    def play_and_hear(self, driver, url, volume=1.0, timeout=15):
        """Plays url, checks its outcome and waits until its tone is heard at
        volume; returns the output marks from before the play."""
        mark = driver.mark()
        sent = time.monotonic()
        driver.play(url, volume)
        outcome = self.wait_line(driver.stdout, "outcome: ", mark[0], timeout)
        self.assertEqual(outcome.text, "outcome: playing", self.describe(driver))
        self.wait_level(sent, volume, timeout=timeout)
        return mark

    def quit(self, driver):
        """Ends standard input: the channel closes and the driver exits 0."""
        mark = driver.mark()
        status = driver.quit()
        self.assertEqual(status, 0, self.describe(driver))
        self.assertEqual(driver.stdout.texts()[mark[0]:],
                         ["[KMR] Audio channel closed, shutting down audio thread"],
                         self.describe(driver))


def main():
    unittest.main(verbosity=2)
