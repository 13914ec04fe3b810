"""A server that sends the start of a stream and then nothing, holding the
connection open: the engine must not hang on it."""

import time

from engine_case import EngineTestCase, main
from kmrtest import procs, servers, tone

STALL_HZ = 880
# Seconds from a play to its first sound: the second the player promises
# (Icecast answers a new listener in about 0.3 s), and a margin for a loaded
# 2-core machine.
HEARD_WITHIN = 1.0 + 0.3


class StalledServerTest(EngineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.payload = tone.mp3_tone(STALL_HZ, 1.5)  # a second and a half, then the stall

    def play_stalling(self, driver):
        server = servers.StallingServer(self.payload)
        self.addCleanup(server.close)
        sent = time.monotonic()
        mark = driver.mark()
        driver.play(server.url(), 1.0)
        outcome = self.wait_line(driver.stdout, "outcome: ", mark[0])
        self.assertEqual(outcome.text, "outcome: playing", self.describe(driver))
        self.wait_level(sent, 1.0, hz=STALL_HZ)
        return server

    def test_a_play_after_a_stalled_stream_is_heard_within_a_second(self):
        driver = self.start_driver()
        server = self.play_stalling(driver)
        self.assertSilentAfter(time.monotonic(), timeout=5)  # the payload is used up: stalled
        url = self.station.stream_url
        sent = time.monotonic()
        driver.play(url, 1.0)
        first = self.recorder.wait_for_sound(sent, 10)
        self.assertIsNotNone(first, "the new stream is never heard" + self.describe(driver))
        self.assertLess(first - sent, HEARD_WITHIN, self.describe(driver))
        self.wait_level(first, 1.0)
        self.assertTrue(procs.wait_until(lambda: server.closed_at, 5),
                        "the stalled connection is closed when its play is replaced")
        self.quit(driver)

    def test_a_stream_gone_silent_ends_once_what_was_held_has_played(self):
        # The silence is taken for a break; every new connection brings the
        # same payload from its start and goes silent too, so the stream
        # cannot go on, and ends when the second and a half held has played.
        driver = self.start_driver()
        # The give-up can come before the stall's sound has been checked.
        before = driver.mark()
        server = self.play_stalling(driver)
        mark = driver.mark()
        outcome = self.wait_line(driver.stdout, "outcome: ", mark[0], timeout=60)
        self.assertEqual(outcome.text, "outcome: ended")
        self.assertGreater(outcome.time - server.sent_at[0], 1.0)
        self.assertLess(outcome.time - server.sent_at[0], 1.5 + 1.5)
        self.wait_line(driver.stderr, "[KMR] Stream resume given up: ", before[1])
        self.assertGreater(len(server.sent_at), 1, "no new connection was tried after the silence")
        stop = driver.mark()
        driver.stop()
        self.wait_line(driver.stdout, "[KMR] Audio stopped", stop[0])
        self.assertTrue(procs.wait_until(lambda: len(server.closed_at) == len(server.sent_at), 5),
                        "a silent connection is left open")
        self.quit(driver)

if __name__ == "__main__":
    main()
