"""The output device going away and coming back while a stream plays: the
sound server restarting ends the stream with the device's description and
the next play opens the output anew; a change of the default sink takes the
sound along; a default sink that cannot be opened gives way to another. Threads,
descriptors and memory return to their figures before."""

import os
import signal
import time

from engine_case import TONE_HZ, EngineTestCase, main
from kmrtest import procs, procstat, pulse, tone

DEVICE_ERROR = "the audio device reported an error and stopped"
OTHER_SINK = "kmr_other"
SPARE_SINK = "kmr_spare"


class OutputRecoveryTest(EngineTestCase):
    def stop(self, driver):
        mark = driver.mark()
        driver.stop()
        self.wait_line(driver.stdout, "[KMR] Audio stopped", mark[0])

    def start_driver(self):
        # Only the private server is reachable: no ALSA device stands in
        # while it is away. The heap count answers heap_bytes().
        alsa_conf = os.path.join(self.pulse.dir, "alsa.conf")
        open(alsa_conf, "w").close()
        self.heap_count = os.path.join(self.pulse.dir, "heap-count")
        return super().start_driver(dict(self.pulse.env, ALSA_CONFIG_PATH=alsa_conf,
                                         LD_PRELOAD=os.environ["KMR_HEAP_COUNT_LIB"],
                                         KMR_HEAP_COUNT=self.heap_count))

    def heap_bytes(self, driver):
        """The bytes the driver holds from malloc now."""
        if os.path.exists(self.heap_count):
            os.remove(self.heap_count)
        driver.popen.send_signal(signal.SIGUSR2)
        procs.wait_until(lambda: os.path.exists(self.heap_count), 5, 0.01)
        with open(self.heap_count) as f:
            return int(f.read())

    def restart_the_server_while_playing(self, driver, url):
        """The server crashes while playing and comes back; the stream ends
        with the device's error, a play while it is away fails, and the play
        after it is heard."""
        self.play_and_hear(driver, url, 1.0)
        mark = driver.mark()

        self.pulse.crash()
        outcome = self.wait_line(driver.stdout, "outcome: ", mark[0], timeout=10)
        self.assertEqual(outcome.text, "outcome: ended: " + DEVICE_ERROR, self.describe(driver))
        # Its own line on stderr: read by another thread than stdout's, so
        # it may arrive after the outcome.
        self.wait_line(driver.stderr, "an error occurred on output stream: " + DEVICE_ERROR, mark[1], timeout=5)

        mark = driver.mark()
        driver.play(url, 1.0)  # while the server is still away: this play fails, nothing else
        failed = self.wait_line(driver.stdout, "outcome: ", mark[0], timeout=10)
        self.assertTrue(failed.text.startswith("outcome: failed: "), failed.text)
        self.wait_line(driver.stderr, "[KMR] Failed to open audio output: ", mark[1])

        self.pulse.restart()
        self.recorder.stop()
        self.recorder.start()
        self.play_and_hear(driver, url, 0.5)
        self.stop(driver)

    def test_after_the_sound_server_restarts_the_stream_ends_and_the_next_play_is_heard(self):
        driver = self.start_driver()
        url = self.station.stream_url
        self.play_and_hear(driver, url, 1.0)
        self.stop(driver)
        idle = procstat.holdings(driver.pid)
        held = self.heap_bytes(driver)
        self.restart_the_server_while_playing(driver, url)
        self.assertEqual(procstat.settle_to(driver.pid, idle), idle, "threads and descriptors after the recovery")
        # What a recovery keeps from malloc: -3 to 0.3 KiB measured, where a
        # leaked sink ring (512 KiB), remix buffer (230 KiB) or sound server
        # connection would show whole, every time.
        recovered = self.heap_bytes(driver)
        self.assertLess(recovered - held, 32 * 1024, "bytes kept from malloc by the recovery")
        # The first new output brings first pages of its own (the sound
        # server's client pools, a malloc arena for its thread: 0.5 to 1.9
        # MiB), and the second can still bring some (200 to 700 KiB seen),
        # so the resident set after a second is bounded only against what a
        # leak outside malloc of every output would add on top of that.
        recovered_rss = procstat.rss_kib(driver.pid)
        self.restart_the_server_while_playing(driver, url)
        self.assertEqual(procstat.settle_to(driver.pid, idle), idle, "threads and descriptors after a second recovery")
        self.assertLess(self.heap_bytes(driver) - recovered, 32 * 1024, "bytes kept from malloc by a second recovery")
        self.assertLess(procstat.rss_kib(driver.pid) - recovered_rss, 1024, "RSS after a second recovery, in KiB")
        self.quit(driver)

    def test_a_default_sink_that_cannot_be_opened_gives_way_to_another_one(self):
        self.pulse.add_null_sink(SPARE_SINK)
        spare = pulse.Recorder(self.pulse, self.recorder.rate, sink=SPARE_SINK)
        spare.start()
        self.addCleanup(spare.stop)
        with pulse.CrowdedSink(self.pulse, pulse.SINK):
            driver = self.start_driver()
            mark = driver.mark()
            sent = time.monotonic()
            driver.play(self.station.stream_url, 1.0)
            outcome = self.wait_line(driver.stdout, "outcome: ", mark[0], timeout=15)
            self.assertEqual(outcome.text, "outcome: playing", self.describe(driver))
            level, found = tone.wait_heard(spare, sent, self.full_level, TONE_HZ, 15)
            self.assertIsNotNone(level, f"the other sink: {found}" + self.describe(driver))
            self.assertEqual(self.pulse.sink_of_each_input().count(SPARE_SINK), 1)
            self.assertEqual(driver.stderr.texts(), [])
            self.quit(driver)

    def test_the_sound_follows_a_change_of_the_default_sink(self):
        self.pulse.add_null_sink(OTHER_SINK)
        driver = self.start_driver()
        self.play_and_hear(driver, self.station.stream_url, 1.0)

        self.pulse.set_default_sink(OTHER_SINK)
        self.addCleanup(self.pulse.set_default_sink, pulse.SINK)
        # The server moves recordings of the old default's monitor along
        # with the default, so each sink gets a recorder started now.
        heard = {}
        for sink in (pulse.SINK, OTHER_SINK):
            recorder = pulse.Recorder(self.pulse, self.recorder.rate, sink=sink)
            recorder.start()
            self.addCleanup(recorder.stop)
            expected = self.full_level if sink == OTHER_SINK else 0.0
            heard[sink] = tone.wait_heard(recorder, time.monotonic(), expected, TONE_HZ, 5)
        self.assertIsNotNone(heard[OTHER_SINK][0], f"the new default sink: {heard[OTHER_SINK][1]}")
        self.assertIsNotNone(heard[pulse.SINK][0], f"the old default sink: {heard[pulse.SINK][1]}")
        self.assertEqual(self.pulse.sink_of_each_input(), [OTHER_SINK])
        self.quit(driver)


if __name__ == "__main__":
    main()
