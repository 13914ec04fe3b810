"""What the console driver makes heard: the demo station's 440 Hz tone at the
level the commands ask for, recorded from a private PulseAudio null sink."""

import time

from engine_case import EngineTestCase, connecting, main, skipping

BURST_PAIRS = 30  # play, stop pairs sent at once, then a last play
FINAL_VOLUME = 0.5
# One play's time to sound on the demo station (about 0.45 s on a quiet
# machine, up to 1.75 s seen on a 2-core machine loaded four times over),
# as long again for the burst's first play (taken before the rest had
# arrived). Thirty plays opened one after another take at least 9 s: Icecast
# alone sends its first bytes some 0.3 s after each request.
BURST_HEARD_WITHIN = 2 * 1.75 + 0.5


class HeardToneTest(EngineTestCase):
    def test_play_writes_its_progress_in_order_and_the_tone_is_heard_at_its_volume(self):
        driver = self.start_driver()
        url = self.station.stream_url
        mark = self.play_and_hear(driver, url, 0.3)
        self.assertEqual(self.engine_lines(driver, mark), [
            connecting(url),
            "[KMR] Connected! Status: 200",
            "[KMR] Stream content-type: audio/mpeg",
            "[KMR] Creating MP3 decoder...",
            "[KMR] MP3 decoder created successfully",
            "[KMR] Audio playing at volume 30%",
        ])
        texts = driver.stdout.texts()
        self.assertGreater(texts.index("outcome: playing"),
                           texts.index("[KMR] MP3 decoder created successfully"))
        self.assertEqual(driver.stderr.texts(), [])
        self.quit(driver)

    def test_volume_changes_the_level_while_playing_clamped_to_the_full_range(self):
        driver = self.start_driver()
        self.play_and_hear(driver, self.station.stream_url, 1.0)
        full = self.wait_level(time.monotonic(), 1.0)
        mark = driver.mark()
        heard = {}
        for sent_volume, heard_volume in [(0.3, 0.3), (1.7, 1.0), (-0.5, 0.0), (1.0, 1.0)]:
            with self.subTest(volume=sent_volume):
                sent = time.monotonic()
                driver.volume(sent_volume)
                if heard_volume == 0:
                    self.assertStopsPromptly(sent)
                else:
                    heard[sent_volume] = self.wait_level(sent, heard_volume)
        self.assertAlmostEqual(heard[0.3] / full, 0.3, delta=0.03)
        self.assertEqual(driver.stdout.texts()[mark[0]:], [], "volume commands write nothing")
        self.quit(driver)

    def test_stop_silences_and_a_volume_sent_while_stopped_is_not_remembered(self):
        driver = self.start_driver()
        url = self.station.stream_url
        mark = driver.mark()
        driver.stop()
        driver.volume(1.0)
        self.play_and_hear(driver, url, 0.3)
        stopped = time.monotonic()
        driver.stop()
        self.wait_line(driver.stdout, "[KMR] Audio stopped", mark[0] + 1)
        self.assertStopsPromptly(stopped)
        # A stop sent right behind a play takes effect once that play is done.
        second = driver.mark()
        driver.play(url, 1.0)
        driver.stop()
        line = self.wait_line(driver.stdout, "[KMR] Audio stopped", second[0])
        self.assertStopsPromptly(line.time)
        playing = ["[KMR] Connected! Status: 200", "[KMR] Stream content-type: audio/mpeg",
                   "[KMR] Creating MP3 decoder...", "[KMR] MP3 decoder created successfully"]
        self.assertEqual(self.engine_lines(driver, mark), [
            "[KMR] Audio stopped",
            connecting(url), *playing, "[KMR] Audio playing at volume 30%",
            "[KMR] Audio stopped",
            connecting(url), *playing, "[KMR] Audio playing at volume 100%",
            "[KMR] Audio stopped",
        ])
        self.quit(driver)

    def test_a_burst_of_plays_and_stops_is_not_worked_through_one_stream_at_a_time(self):
        # Presses faster than streams open: the plays that newer commands
        # have overtaken are skipped, so the last play sounds as soon as a
        # play on its own would, not after every older one has connected.
        driver = self.start_driver()
        url = self.station.stream_url
        mark = driver.mark()
        for _ in range(BURST_PAIRS):
            driver.play(url, 1.0)
            driver.stop()
        sent = time.monotonic()
        driver.play(url, FINAL_VOLUME)  # told apart from the burst's plays by its volume
        heard = self.recorder.wait_for_sound(sent, 30)
        self.assertIsNotNone(heard, "the last play is not heard" + self.describe(driver))
        self.assertLess(heard - sent, BURST_HEARD_WITHIN, self.describe(driver))
        self.wait_level(heard, FINAL_VOLUME)
        lines = self.engine_lines(driver, mark)
        last_stop = len(lines) - 1 - lines[::-1].index("[KMR] Audio stopped")
        self.assertEqual(lines[last_stop + 1:], [
            connecting(url), "[KMR] Connected! Status: 200", "[KMR] Stream content-type: audio/mpeg",
            "[KMR] Creating MP3 decoder...", "[KMR] MP3 decoder created successfully",
            f"[KMR] Audio playing at volume {FINAL_VOLUME:.0%}",
        ], "the final play is not the one connecting" + self.describe(driver))
        connected = lines.count(connecting(url))
        skipped = lines.count(skipping(url))
        self.assertEqual(connected + skipped, BURST_PAIRS + 1, "one line for every play" + self.describe(driver))
        self.assertLessEqual(connected, 2, "plays that newer commands overtook still connected" + self.describe(driver))
        self.assertEqual(lines.count("[KMR] Audio stopped"), BURST_PAIRS, self.describe(driver))
        self.quit(driver)


if __name__ == "__main__":
    main()
