"""A short break in the network is not heard: the engine holds a lead of
the station's bytes, requests the stream again after a break and goes on
from the byte after the last one it received. The demo station carries its
stepped-tone programme, so the recording shows any gap, repeat or skip; a
relay in front of it cuts the connection (or stalls it, or hangs new ones)
and refuses new ones for a while. A break the lead cannot bridge, and an
answer that is not the same stream, end the stream as before."""

import time

from engine_case import EngineTestCase, main
from kmrtest import proxy, pulse, servers, station, steps, tone
from kmrtest.procs import wait_until

RATE = 44100  # recording rate: the steps reach 6.6 kHz
RESUMED = "[KMR] Stream resumed after "
GIVEN_UP = "[KMR] Stream resume given up: "
# What the engine holds at a break: the station's 64 KiB burst at 128 kbps.
LEAD_SECONDS = 65535 * 8 / 128000
NOT_HELD = "the new response does not hold the last bytes received"
RAN_OUT = "what was held ran out before the stream could go on"
# The longest output drop-out a loaded 2-core machine may cause, as in the
# end-to-end tests: far shorter than a break the engine failed to bridge.
DROP_OUT = 0.25
# Where the new response's bytes join what was held: once the lead held at
# the break has played, give or take what the decoder and the output hold.
# No gap at all may fall within this much of it.
REJOIN_MARGIN = 1.5
# The longest a connection may stay silent before it is taken for a break.
LONGEST_STALL = 1.0
# From a Stop to its line, whatever the network does.
STOPPED_WITHIN = 0.5


class StreamResumeTest(EngineTestCase):
    @classmethod
    def setUpClass(cls):
        cls.pulse = pulse.PulseServer()
        cls.pulse.start()
        cls.addClassCleanup(cls.pulse.stop)
        cls.recorder = pulse.Recorder(cls.pulse, RATE)
        cls.recorder.start()
        cls.addClassCleanup(cls.recorder.stop)
        cls.station = station.DemoStation(programme="steps")
        cls.station.start()
        cls.station_started = time.monotonic()
        cls.addClassCleanup(cls.station.close)
        # On the air long before any break, so that their bursts reach the
        # matcher: the same programme begun at another moment (as a station
        # restarted), and another programme.
        cls.restarted = station.DemoStation(programme="steps")
        cls.restarted.start()
        cls.addClassCleanup(cls.restarted.close)
        cls.other = station.DemoStation(programme="tone")
        cls.other.start()
        cls.addClassCleanup(cls.other.close)

    def wait_for_a_whole_burst(self):
        """A station sends a new listener at most what it has sent since it
        started: the lead is whole once it has been on air longer than that."""
        time.sleep(max(0.0, self.station_started + LEAD_SECONDS + 1.0 - time.monotonic()))

    def play_through(self, relay):
        """A driver playing the station through `relay`, heard; returns the
        driver, its marks from after the play, and when it was heard."""
        self.wait_for_a_whole_burst()
        driver = self.start_driver()
        self.addCleanup(driver.end)  # even when a subtest fails
        sent = time.monotonic()
        driver.play(relay.url(), 1.0)
        self.wait_line(driver.stdout, "outcome: playing", 0, timeout=15)
        heard = self.recorder.wait_for_sound(sent, 10)
        self.assertIsNotNone(heard, "the programme is heard" + self.describe(driver))
        self.assertEqual(relay.connections(), 1)
        return driver, driver.mark(), heard

    def relay(self):
        relay = proxy.CuttingProxy(self.station.stream_port)
        self.addCleanup(relay.close)
        return relay

    def test_a_short_break_is_not_heard(self):
        breaks = [("reset", 0.2), ("reset", 1.0), ("reset", 2.0), ("close", 0.2), ("close", 1.0), ("close", 2.0),
                  ("stall", 0.5), ("stall", 2.0), ("hang", 1.0), ("hang", 2.0)]
        for kind, pause in breaks:
            with self.subTest(kind=kind, pause=pause):
                self.short_break(kind, pause)

    def short_break(self, kind, pause):
        relay = self.relay()
        driver, mark, heard = self.play_through(relay)
        try:
            time.sleep(2.0)
            cut = time.monotonic()
            relay.break_for(kind, pause)
            # Requested again at once, and again while refused; a stall is
            # seen first, and a hung attempt is overtaken within a second.
            late = {"stall": LONGEST_STALL + 0.5, "hang": 1.5}.get(kind, 1.0)
            resumed = self.wait_line(driver.stdout, RESUMED, mark[0], timeout=pause + late + 2)
            self.assertLess(resumed.time - cut, pause + late, "requested again in time")
            # What was held when the connection broke plays out first; the bytes
            # of the new response follow it, some 4 s after the break.
            time.sleep(LEAD_SECONDS + 1.5)
            end = time.monotonic()
            start = heard + 0.5
            reading = steps.read(self.recorder.samples(start, end), RATE)
            when = f"; the cut {cut - start:.3f}s in, resumed {resumed.time - start:.3f}s in"
            driver.stop()
            self.wait_line(driver.stdout, "[KMR] Audio stopped", mark[0])
            self.assertGreaterEqual(reading.steps, (end - heard - 1.0) / steps.STEP_SECONDS,
                                    f"every step heard: {reading}{when}" + self.describe(driver))
            self.assertEqual((reading.repeats, reading.skips), (0, 0), f"{reading}{when}" + self.describe(driver))
            self.assertLessEqual(reading.longest_gap, DROP_OUT, f"{reading}{when}" + self.describe(driver))
            rejoin = cut - start + LEAD_SECONDS
            near = [gap for gap in reading.gaps if abs(gap[0] - rejoin) < REJOIN_MARGIN]
            self.assertEqual(near, [], f"a gap near the rejoin: {reading}{when}" + self.describe(driver))
            lines = driver.stdout.texts()[mark[0]:]
            self.assertEqual([t for t in lines if t.startswith("outcome: ")], [],
                             "the play goes on: no outcome" + self.describe(driver))
            self.assertRegex(resumed.text, r"^\[KMR\] Stream resumed after \d+ ms \(\d+ bytes skipped\)$")
            self.assertEqual(driver.stderr.texts()[mark[1]:], [], self.describe(driver))
            self.assertEqual(driver.quit(), 0)
            self.assertTrue(wait_until(lambda: relay.silent_connections() == 0, 5),
                            "a stalled or hung connection is left open")
        finally:
            driver.end()

    def test_a_stop_during_a_stall_or_a_hang_is_heard_at_once(self):
        for kind in ("stall", "hang"):
            with self.subTest(kind=kind):
                relay = self.relay()
                driver, mark, _ = self.play_through(relay)
                try:
                    time.sleep(1.0)
                    relay.begin_break(kind)
                    # Into the resume: the stall seen, attempts under way.
                    time.sleep(LONGEST_STALL + 0.5)
                    stop = driver.mark()
                    sent = time.monotonic()
                    driver.stop()
                    stopped = self.wait_line(driver.stdout, "[KMR] Audio stopped", stop[0], timeout=5)
                    self.assertLess(stopped.time - sent, STOPPED_WITHIN, self.describe(driver))
                    self.assertIsNone(tone.still_sounding(self.recorder, stopped.time), "silent once stopped")
                    self.assertTrue(wait_until(lambda: relay.silent_connections() == 0, 5),
                                    "the stop leaves a silent connection open")
                    relay.resume()
                    self.play_and_hear_steps(driver, relay)
                finally:
                    driver.end()

    def assertEndsAsBefore(self, driver, mark, cut, reasons):
        """The resume is given up for one of `reasons` (prefixes), and the stream
        then ends as a break always ended it, once what was held has
        played: silence and the ended outcome."""
        given_up = self.wait_line(driver.stderr, GIVEN_UP, mark[1], timeout=LEAD_SECONDS + 5)
        self.assertTrue(given_up.text[len(GIVEN_UP):].startswith(reasons), self.describe(driver))
        ended = self.wait_line(driver.stdout, "outcome: ", mark[0], timeout=LEAD_SECONDS + 5)
        self.assertEqual(ended.text, "outcome: ended", self.describe(driver))
        self.assertLessEqual(given_up.time, ended.time, "the reason comes before the end")
        self.assertLess(ended.time - cut, LEAD_SECONDS + 2.5, "no longer than the lead lasts" + self.describe(driver))
        # What was held played out first: the programme goes on, without a
        # gap, until nearly the whole lead has played.
        self.assertGreater(ended.time - cut, LEAD_SECONDS - 1.0, "what was held played out" + self.describe(driver))
        held = steps.read(self.recorder.samples(cut, cut + LEAD_SECONDS - 1.0), RATE)
        self.assertLessEqual(held.longest_gap, DROP_OUT, f"what was held played out: {held}" + self.describe(driver))
        self.assertEqual((held.repeats, held.skips), (0, 0), f"{held}" + self.describe(driver))
        self.assertIsNone(driver.stdout.wait_for(RESUMED, 0, mark[0]), self.describe(driver))
        self.assertEqual(driver.stderr.texts()[mark[1]:], [given_up.text], self.describe(driver))
        self.assertIsNone(tone.still_sounding(self.recorder, ended.time), "silent once ended")

    def test_a_break_longer_than_the_lead_ends_the_stream(self):
        relay = self.relay()
        driver, mark, _ = self.play_through(relay)
        time.sleep(1.0)
        cut = time.monotonic()
        relay.cut("reset")
        self.assertEndsAsBefore(driver, mark, cut, (RAN_OUT,))
        relay.resume()
        self.play_and_hear_steps(driver, relay)

    def test_a_station_restarted_during_the_break_is_not_resumed(self):
        # The relay answers from the same programme begun at another moment,
        # on the air long before: its burst reaches the matcher.
        relay = self.relay()
        driver, mark, _ = self.play_through(relay)
        time.sleep(1.0)
        cut = time.monotonic()
        relay.cut("close")
        relay.resume(self.restarted.stream_port)
        self.assertEndsAsBefore(driver, mark, cut, (NOT_HELD,))
        self.play_and_hear_steps(driver, relay)

    def test_another_answer_to_the_new_request_is_not_resumed(self):
        missing = servers.FixedResponse("404 Not Found", "text/html", b"")
        self.addCleanup(missing.close)
        page = servers.FixedResponse("200 OK", "text/html", b"<html></html>" * 1000)
        self.addCleanup(page.close)
        cases = [
            # Both on the air long before: their bursts are matched, and
            # do not hold the last bytes received.
            ("another stream", self.other.stream_port, (NOT_HELD,)),
            ("not found", missing.port, ("the station answered: The requested URL returned error: 404",)),
            ("another content type", page.port, ("the station answered with another content type (text/html)",)),
        ]
        for name, port, reason in cases:
            with self.subTest(name):
                relay = self.relay()
                driver, mark, _ = self.play_through(relay)
                try:
                    time.sleep(1.0)
                    cut = time.monotonic()
                    relay.cut("reset")
                    relay.resume(port)
                    self.assertEndsAsBefore(driver, mark, cut, reason)
                    self.assertEqual(driver.quit(), 0)
                finally:
                    driver.end()

    def play_and_hear_steps(self, driver, relay):
        """A new play through `relay` is heard: the page's own reconnect."""
        mark = driver.mark()
        sent = time.monotonic()
        driver.play(relay.url(), 1.0)
        self.assertEqual(self.wait_line(driver.stdout, "outcome: ", mark[0], timeout=15).text, "outcome: playing")
        self.assertIsNotNone(self.recorder.wait_for_sound(sent, 10))
        self.assertEqual(driver.quit(), 0)


if __name__ == "__main__":
    main()
