"""The output stream as the sound server and the desktop see it: who is
playing, which client libraries the engine has loaded, and how soon a stop,
a mute or a volume change is heard although the server queues a quarter of
a second ahead."""

import statistics
import time

from engine_case import FULL_LEVEL, TONE_HZ, EngineTestCase, main
from kmrtest import servers, tone

# The player promises a tenth of a second from the command to the ear; the
# margin covers a loaded 2-core machine and the recorder's own 10 ms blocks.
# Left to play out, the server's queue takes 0.15 to 0.25 s.
HEARD_WITHIN = 0.1 + 0.04
STEP = 400  # samples of the recording per level step: 25 ms, 11 cycles of 440 Hz
HOLD = 0.3  # seconds the new level must then hold
ROUNDS = 3


def level_reached_at(recorder, sent, expected, timeout=5):
    """The time of the first STEP after `sent` from which the recording
    stays at RMS `expected` (silent for 0) for HOLD seconds, or None."""
    def at_level(block):
        level = tone.rms(block)
        if expected == 0:
            return level < tone.SILENT
        return abs(level - expected) <= tone.LEVEL_TOLERANCE * expected

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.05)
        samples = recorder.samples(sent)
        steps = tone.blocks(samples, STEP)
        needed = round(HOLD * tone.RATE / STEP)
        for first in range(len(steps) - needed + 1):
            if all(at_level(b) for b in steps[first:first + needed]):
                return sent + first * STEP / tone.RATE
    return None


class OutputStreamTest(EngineTestCase):
    def test_the_sound_server_shows_who_is_playing(self):
        driver = self.start_driver()
        self.play_and_hear(driver, self.station.stream_url, 1.0)
        inputs = self.pulse.sink_input_properties()
        self.assertEqual(len(inputs), 1, inputs)
        shown = inputs[0]
        for name, value in [("application.name", "Kalimora Player"),
                            ("application.id", "com.kalimora.player"),
                            ("application.icon_name", "com.kalimora.player"),
                            ("media.role", "music")]:
            with self.subTest(property=name):
                self.assertEqual(shown.get(name), value, shown)
        self.quit(driver)

    def test_no_client_library_of_jack_or_sndio_is_loaded(self):
        driver = self.start_driver()
        self.play_and_hear(driver, self.station.stream_url, 1.0)
        with open(f"/proc/{driver.pid}/maps") as f:
            libraries = {line.split()[-1] for line in f if "/lib" in line}
        self.assertTrue(any("libpulse" in lib for lib in libraries), "the output is not on PulseAudio")
        for unwanted in ("libjack", "libsndio", "libcubeb"):
            with self.subTest(library=unwanted):
                self.assertEqual([lib for lib in libraries if unwanted in lib], [])
        self.quit(driver)

    def test_stop_mute_and_volume_are_heard_within_a_tenth_of_a_second(self):
        driver = self.start_driver()
        cases = [
            ("volume 0.3", lambda: driver.volume(0.3), 0.3),
            ("volume 1.0", lambda: driver.volume(1.0), 1.0),
            ("mute", lambda: driver.volume(0), 0.0),
            ("unmute", lambda: driver.volume(0.5), 0.5),
            ("stop", driver.stop, 0.0),
        ]
        # The median of a few rounds: one late recording on a busy machine
        # does not decide, a queue left to play out does every time.
        delays = {name: [] for name, _, _ in cases}
        for _ in range(ROUNDS):
            self.play_and_hear(driver, self.station.stream_url, 1.0)
            before = 1.0
            for name, command, volume in cases:
                self.wait_level(time.monotonic(), before)  # the server's queue is full of the old level
                sent = time.monotonic()
                command()
                reached = level_reached_at(self.recorder, sent, volume * FULL_LEVEL)
                self.assertIsNotNone(reached, f"{name}: never at the new level" + self.describe(driver))
                delays[name].append(reached - sent)
                before = volume
        for name, measured in delays.items():
            with self.subTest(name, delays=[round(d, 3) for d in measured]):
                self.assertLess(statistics.median(measured), HEARD_WITHIN)
        self.quit(driver)

    def test_a_play_while_playing_sounds_as_soon_as_its_first_samples_are_decoded(self):
        """Not behind the silence queued since the old stream was released.
        The new stream's server answers at once, so the time is the
        engine's and the output's own."""
        driver = self.start_driver()
        delays = []
        with servers.PacedStream(tone.mp3_tone(TONE_HZ, 30)) as other:
            for _ in range(ROUNDS):
                self.play_and_hear(driver, self.station.stream_url, 1.0)
                sent = time.monotonic()
                driver.play(other.url(), 0.5)
                reached = level_reached_at(self.recorder, sent, 0.5 * FULL_LEVEL)
                self.assertIsNotNone(reached, "the new stream was never heard" + self.describe(driver))
                delays.append(reached - sent)
        self.assertLess(statistics.median(delays), HEARD_WITHIN, [round(d, 3) for d in delays])
        self.quit(driver)


if __name__ == "__main__":
    main()
