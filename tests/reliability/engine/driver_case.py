"""Set-up shared by the engine's reliability tests: a private PulseAudio
daemon with a recorder on its null sink's monitor, the demo station carrying
the good stream (a 440 Hz tone), and one console driver per test whose
threads and descriptors are compared with its idle holdings."""

import time
import unittest

from kmrtest import engine, procstat, tone

RATE = 16000
GOOD_HZ = 440
HEARD_SHARE = 0.8  # share of the energy at the expected frequency
HEARD_LEVEL = 0.02  # RMS, fraction of full scale


class DriverCase(unittest.TestCase):
    with_station = True

    @classmethod
    def setUpClass(cls):
        engine.start_heard_station(cls, RATE, GOOD_HZ, cls.with_station)

    def start_driver(self):
        self.driver = engine.AudioDriver(self.pulse.env)
        self.addCleanup(self.driver.end)
        return self.driver

    def describe(self):
        return self.driver.describe(last=30)

    def assertAlive(self):
        self.assertIsNone(self.driver.popen.poll(), "the driver has died" + self.describe())

    def wait_line(self, stream, match, mark, timeout=30):
        line = stream.wait_for(match, timeout, mark)
        if line is None:
            self.fail(f"no line matching {match!r} within {timeout}s" + self.describe())
        return line

    def heard(self, hz, after, timeout, window=0.3):
        """Whether a window recorded after `after` carries hz audibly."""
        def accept(samples):
            return (tone.rms(samples) > HEARD_LEVEL
                    and tone.tone_share(samples, RATE, hz) > HEARD_SHARE)
        found = self.recorder.wait_window(after, window, timeout, accept)
        return found is not None and accept(found)

    def assertHeard(self, hz, after, timeout=10):
        if not self.heard(hz, after, timeout):
            self.fail(f"{hz} Hz not heard within {timeout}s" + self.describe())

    def stop(self):
        """Sends stop and waits for its line; returns when it was sent."""
        mark = self.driver.mark()
        sent = time.monotonic()
        self.driver.stop()
        self.wait_line(self.driver.stdout, "[KMR] Audio stopped", mark[0], timeout=15)
        return sent

    def play_good(self, volume=1.0):
        """Plays the demo station and checks that it is heard."""
        mark = self.driver.mark()
        sent = time.monotonic()
        self.driver.play(self.station.stream_url, volume)
        outcome = self.wait_line(self.driver.stdout, "outcome: ", mark[0], timeout=15)
        self.assertEqual(outcome.text, "outcome: playing", self.describe())
        self.assertHeard(GOOD_HZ, sent)

    def idle_holdings(self):
        """(threads, descriptors) once a good play has been stopped: the
        holdings every later stop must return to."""
        self.play_good()
        self.stop()
        time.sleep(0.5)
        return procstat.holdings(self.driver.pid)

    def assertBackTo(self, idle, timeout=5):
        now = procstat.settle_to(self.driver.pid, idle, timeout)
        self.assertEqual(now, idle, "threads and descriptors (now vs idle); descriptors: "
                         + procstat.describe_descriptors(self.driver.pid))

    def quit(self):
        """Ends standard input: the driver must print its closing line and
        exit with status 0."""
        mark = self.driver.mark()
        status = self.driver.quit(timeout=20)
        self.assertEqual(status, 0, self.describe())
        self.assertEqual(self.driver.stdout.texts()[mark[0]:],
                         ["[KMR] Audio channel closed, shutting down audio thread"], self.describe())
        sanitizer = [t for t in self.driver.stderr.texts()
                     if "Sanitizer" in t or "runtime error:" in t]
        self.assertEqual(sanitizer, [], self.describe())


def main():
    unittest.main(verbosity=2)
