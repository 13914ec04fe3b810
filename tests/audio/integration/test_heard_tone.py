"""What the console driver makes heard: the demo station's 440 Hz tone at the
level the commands ask for, recorded from a private PulseAudio null sink."""

import time

from engine_case import EngineTestCase, connecting, main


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


if __name__ == "__main__":
    main()
