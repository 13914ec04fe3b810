"""The console driver started before its sound server (a private PulseAudio
socket that does not exist yet, an empty ALSA configuration): the opening at
start fails, the engine keeps taking commands, each play before the server is
up fails at once with the output's reason, and once the server is there a
play is heard on its null sink and a stop silences it."""

import time

from engine_case import EngineTestCase, connecting, main
from kmrtest import pulse, station, tone

OPEN_FAILED = "[KMR] Failed to open audio output: "
# What a failed opening with no server at all may take on a loaded machine:
# the client library is refused at once, far below the 5 s bound of an
# opening that hangs.
AT_ONCE = 2.5
VOLUME = 0.5


class LateSoundServerTest(EngineTestCase):
    """One station per class; one sound server, not yet running when the
    driver starts, per case."""

    @classmethod
    def setUpClass(cls):
        cls.station = station.DemoStation(programme="tone", tone_hz=440)
        cls.station.start()
        cls.addClassCleanup(cls.station.close)

    def start_before_server(self):
        """A prepared sound server with nothing on its socket yet, and the
        driver started on it; returns the driver and its failure line once
        its opening failed."""
        self.pulse = pulse.PulseServer()
        self.pulse.prepare()
        self.addCleanup(self.pulse.stop)
        driver = self.start_driver(dict(self.pulse.env, ALSA_CONFIG_PATH="/dev/null",
                                        JACK_NO_START_SERVER="1"))
        failure = self.wait_line(driver.stderr, OPEN_FAILED, 0, 10)
        self.assertIn("no sound server", failure.text)
        self.assertIn("ALSA", failure.text)
        return driver, failure.text

    def start_server(self):
        self.pulse.restart()
        self.recorder = pulse.Recorder(self.pulse, tone.RATE)
        self.recorder.start()
        self.addCleanup(self.recorder.stop)

    def test_a_play_once_the_server_is_up_is_heard_and_so_is_its_stop(self):
        # Rows: how many plays fail before the server starts.
        for failed_plays in (0, 2):
            with self.subTest(failed_plays=failed_plays):
                self.check_heard_after_a_late_start(failed_plays)

    def check_heard_after_a_late_start(self, failed_plays):
        driver, open_failed = self.start_before_server()
        url = self.station.stream_url
        mark = driver.mark()
        # Stop and volume with no output are taken as ever: a stop is
        # written, a volume is not, and neither fails to send.
        driver.stop()
        driver.volume(1.0)
        self.wait_line(driver.stdout, "[KMR] Audio stopped", mark[0])
        for _ in range(failed_plays):
            before, sent = driver.mark(), time.monotonic()
            driver.play(url, VOLUME)
            outcome = self.wait_line(driver.stdout, "outcome: ", before[0])
            # The reason is written on the other stream too, read apart.
            self.wait_line(driver.stderr, OPEN_FAILED, before[1])
            self.assertEqual(outcome.text, "outcome: failed: " + open_failed[len(OPEN_FAILED):])
            self.assertLess(outcome.time - sent, AT_ONCE, "the retried opening held the thread")
        self.assertEqual(driver.stderr.texts()[mark[1]:], [open_failed] * failed_plays, self.describe(driver))
        self.assertNotIn(connecting(url), driver.stdout.texts(), "no connection without an output")

        self.start_server()
        played = self.play_and_hear(driver, url, VOLUME)  # the play's own volume, not the one sent before
        self.assertEqual(self.engine_lines(driver, played)[0], connecting(url))
        sent = time.monotonic()
        driver.stop()
        self.wait_line(driver.stdout, "[KMR] Audio stopped", played[0])
        self.assertStopsPromptly(sent)
        self.assertEqual(driver.stderr.texts()[mark[1] + failed_plays:], [], self.describe(driver))
        self.quit(driver)


if __name__ == "__main__":
    main()
