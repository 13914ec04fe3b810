"""A short break in the network under a play, a cut or a connection gone
silent, is not heard and not shown:
the page stays LIVE throughout, the engine writes its resume line, and the
recording of the station's stepped-tone programme shows every step in order
with no gap. The station listens on a port of its own; a relay that can cut
its connections stands on the page's station port in front of it."""

import time
import unittest

from kmrtest import procs, proxy, steps
from playercase import STREAM_PORT, PlayerCase

RATE = 44100  # the steps reach 6.8 kHz
RESUMED = "[KMR] Stream resumed after "
# The station's 64 KiB burst at 128 kbps: what the engine holds at a break,
# and so how long after it the new response's first bytes are heard.
LEAD_SECONDS = 65535 * 8 / 128000
DROP_OUT = 0.25  # the longest output drop-out a loaded 2-core machine may cause


class ShortBreak(PlayerCase):
    programme = "steps"
    station_stream_port = procs.free_port()
    recorder_rate = RATE

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.station_started = time.monotonic()
        cls.relay = cls.enterClassContext(proxy.CuttingProxy(cls.station_stream_port, STREAM_PORT))

    def resumes(self):
        return [line for line in self.drive.run.stdout().splitlines() if line.startswith(RESUMED)]

    def test_the_page_stays_live_and_nothing_is_missed_across_short_breaks(self):
        self.start_player()
        # A station sends a new listener at most what it has sent since it
        # started: the lead is whole once it has been on air longer than that.
        time.sleep(max(0.0, self.station_started + LEAD_SECONDS + 1.0 - time.monotonic()))
        pressed = time.monotonic()
        self.click("btn-playstop")
        self.wait_page(lambda s: s["status"] == "LIVE", "LIVE after play")
        heard = self.recorder.wait_for_sound(pressed, 10)
        self.assertIsNotNone(heard, "the programme is heard" + self.output())
        time.sleep(2.0)
        statuses = set()

        def watch(seconds):
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                statuses.add(self.page()["status"])
                time.sleep(0.1)

        breaks = [(kind, pause) for kind in ("reset", "close") for pause in (0.2, 1.0, 2.0)]
        # A stall: the connection stays open and nothing more comes, as when
        # a router forgets it; new connections are refused meanwhile.
        breaks += [("stall", 0.5), ("stall", 2.0)]
        for kind, pause in breaks:
            with self.subTest(kind=kind, pause=pause):
                before = len(self.resumes())
                self.assertEqual(self.relay.connections(), 1, self.output())
                self.relay.begin_break(kind)
                watch(pause)
                self.relay.resume()
                watch(pause + 2)
                self.assertEqual(len(self.resumes()), before + 1, "the resume line" + self.output())
                # The new response's bytes are heard once the lead has played.
                watch(LEAD_SECONDS)
        self.assertEqual(self.relay.silent_connections(), 0, "a stalled connection is left open" + self.output())
        end = time.monotonic()
        self.assertEqual(statuses, {"LIVE"}, self.output())
        reading = steps.read(self.recorder.samples(heard + 0.5, end), RATE)
        self.assertGreaterEqual(reading.steps, (end - heard - 1.0) / steps.STEP_SECONDS, f"{reading}" + self.output())
        self.assertEqual((reading.repeats, reading.skips), (0, 0), f"{reading}" + self.output())
        self.assertLessEqual(reading.longest_gap, DROP_OUT, f"{reading}" + self.output())
        self.assertEqual(self.drive.run.stdout().count("[KMR] Connecting to stream: "), 1,
                         "the page never played again by itself" + self.output())
        self.click("btn-playstop")
        self.wait_page(lambda s: s["status"] == "READY", "stopped")


if __name__ == "__main__":
    unittest.main(verbosity=2)
