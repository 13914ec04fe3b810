"""The output stream as the sound server and the desktop see it: who is
playing, which client libraries the engine has loaded, how soon a stop, a
mute or a volume change is heard although the server and its device hold
up to half a second, and the seams: a new stream heard from its first samples on
and without a gap, a stream that arrives just in time heard with no gap of
the output's own, nothing heard twice, and a server that stops answering
holding up nothing."""

import statistics
import time

from engine_case import TONE_HZ, EngineTestCase, main
from kmrtest import pulse, servers, tone

# The player promises 75 ms from the command to the ear; the margin covers a
# loaded 2-core machine and the recorder's own 10 ms blocks. Left to play
# out, the server's queue and its device's buffer take up to half a second.
HEARD_WITHIN = 0.075 + 0.04
ROUNDS = 3

OTHER_HZ = 660  # a second stream's tone
MARKER_HZ = 880  # the opening of a stream that then carries OTHER_HZ
MARKER_SECONDS = 0.2
BYTES_PER_SECOND = 16000  # 128 kbps
SLIGHTLY_FAST = int(BYTES_PER_SECOND * 1.05)
GAP_BLOCK = 320  # samples: 20 ms, the shortest gap a listener notices
MARK_BLOCK = 80  # samples: 5 ms, the resolution of a marker's or a gap's length


# A stream that arrives just in time: a quarter of a second of audio at
# once, then real time, held once for HOLDS after HOLD_AT, after which what
# was held comes at once (as after a stall of the network).
JUST_IN_TIME_BURST = BYTES_PER_SECOND // 4
HOLD_AT = 4.0
HOLDS = (0.18, 0.215, 0.24)
# What the server and the engine hold ahead of the ear at the hold: the
# burst, less one MP3 frame the decoder waits for.
HELD_AHEAD = 0.25 - 0.026
# The margin on a gap's length: two blocks of the measure's resolution and
# a loaded 2-core machine's late wake-ups.
GAP_MARGIN = 0.04


def longest_silence(samples, expected):
    """The longest run of 5 ms blocks quieter than a quarter of `expected`
    between the first and the last that are not, in seconds."""
    quiet = [tone.rms(block) < 0.25 * expected for block in tone.blocks(samples, MARK_BLOCK)]
    if False in quiet:
        first, last = quiet.index(False), len(quiet) - 1 - quiet[::-1].index(False)
        quiet = quiet[first:last + 1]
    longest = run = 0
    for q in quiet:
        run = run + 1 if q else 0
        longest = max(longest, run)
    return longest * MARK_BLOCK / tone.RATE


def first_block_of(samples, hz, expected):
    """Index of the first GAP_BLOCK of samples that carries hz at about RMS
    `expected`, or None."""
    for i, block in enumerate(tone.blocks(samples, GAP_BLOCK)):
        if tone.rms(block) > 0.5 * expected and tone.tone_share(block, tone.RATE, hz) > 0.8:
            return i
    return None


def heard_tones(samples):
    """What was heard, 5 ms block by block: the strongest of the tones, or
    0 for silence."""
    def strongest(block):
        powers = {hz: tone.goertzel_power(block, tone.RATE, hz) for hz in (TONE_HZ, OTHER_HZ, MARKER_HZ)}
        return max(powers, key=powers.get) if tone.rms(block) > tone.SILENT else 0
    return [strongest(b) for b in tone.blocks(samples, MARK_BLOCK)]


def marker_seconds(kinds):
    """How long MARKER_HZ was heard right before OTHER_HZ took over (for
    50 ms on end, so that no click at an onset counts), in blocks of
    heard_tones counted back from there."""
    steady = [OTHER_HZ] * 10
    end = next((i for i in range(len(kinds)) if kinds[i:i + len(steady)] == steady), None)
    if end is None:
        return None
    start = end
    while start > 0 and kinds[start - 1] == MARKER_HZ:
        start -= 1
    return (end - start) * MARK_BLOCK / tone.RATE


def runs(kinds):
    """heard_tones as (tone, milliseconds) runs, for a failure message."""
    out = []
    for kind in kinds:
        if out and out[-1][0] == kind:
            out[-1][1] += MARK_BLOCK * 1000 // tone.RATE
        else:
            out.append([kind, MARK_BLOCK * 1000 // tone.RATE])
    return [tuple(run) for run in out]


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

    def test_stop_mute_and_volume_are_heard_within_75_ms(self):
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
                reached = tone.level_reached_at(self.recorder, sent, volume * self.full_level)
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
                reached = tone.level_reached_at(self.recorder, sent, 0.5 * self.full_level)
                self.assertIsNotNone(reached, "the new stream was never heard" + self.describe(driver))
                delays.append(reached - sent)
        self.assertLess(statistics.median(delays), HEARD_WITHIN, [round(d, 3) for d in delays])
        self.quit(driver)

    def test_a_new_stream_holds_without_a_gap_whatever_its_opening_burst(self):
        """A play while playing, from servers that send a large burst, about
        a tenth of a second of audio, or a quarter, and then a little faster
        than real time: once heard, the new stream holds."""
        driver = self.start_driver()
        payload = tone.mp3_tone(OTHER_HZ, 30)
        expected = 0.5 * self.full_level
        for burst in (65536, BYTES_PER_SECOND // 10, BYTES_PER_SECOND // 4):
            with self.subTest(burst=burst), servers.PacedStream(payload, burst, SLIGHTLY_FAST) as other:
                self.play_and_hear(driver, self.station.stream_url, 1.0)
                sent = time.monotonic()
                driver.play(other.url(), 0.5)
                self.wait_level(sent, 0.5, OTHER_HZ)
                time.sleep(1.0)
                samples = self.recorder.samples(sent)
                first = first_block_of(samples, OTHER_HZ, expected)
                self.assertIsNotNone(first)
                held = tone.blocks(samples, GAP_BLOCK)[first:first + tone.RATE // GAP_BLOCK]
                gaps = [i * GAP_BLOCK / tone.RATE for i, b in enumerate(held) if tone.rms(b) < 0.5 * expected]
                self.assertEqual(gaps, [], "seconds after the new stream was first heard where it fell silent")
                mark = driver.mark()
                driver.stop()  # before its server closes, which would end it
                self.wait_line(driver.stdout, "[KMR] Audio stopped", mark[0])
        self.quit(driver)

    def test_a_stream_that_arrives_just_in_time_has_no_gap_of_the_outputs_own(self):
        """Held for a while after its opening burst: the gap heard is no
        longer than the hold less what was held ahead of the ear, and never
        the output's own 100 ms of silence in front of samples that came in
        time."""
        driver = self.start_driver()
        payload = tone.mp3_tone(OTHER_HZ, 30)
        expected = 0.5 * self.full_level
        gaps = {}
        for hold in HOLDS:
            held = servers.PacedStream(payload, JUST_IN_TIME_BURST, BYTES_PER_SECOND,
                                       hold_at=HOLD_AT, hold=hold, interval=0.005)
            with self.subTest(hold=hold), held:
                sent = time.monotonic()
                driver.play(held.url(), 0.5)
                self.wait_level(sent, 0.5, OTHER_HZ)
                until = sent + HOLD_AT + hold + 1.5
                self.recorder.wait_recorded(until)
                gaps[hold] = longest_silence(self.recorder.samples(sent, until), expected)
                mark = driver.mark()
                driver.stop()
                self.wait_line(driver.stdout, "[KMR] Audio stopped", mark[0])
                self.assertLessEqual(gaps[hold], max(0.0, hold - HELD_AHEAD) + GAP_MARGIN,
                                     f"the longest silence, in s (holds: gaps {gaps})")
        self.quit(driver)

    def test_the_end_is_reported_once_the_last_sample_has_been_heard(self):
        """Not when the engine has handed its last samples to the server,
        which still plays what it holds for up to half a second."""
        payload = tone.mp3_tone(OTHER_HZ, 1.5)
        driver = self.start_driver()
        expected = self.full_level
        for _ in range(ROUNDS):
            with servers.PacedStream(payload, len(payload)) as whole:
                mark = driver.mark()
                sent = time.monotonic()
                driver.play(whole.url(), 1.0)
                ended = driver.wait_out("outcome: ended", 15, mark)
                self.assertIsNotNone(ended, self.describe(driver))
                self.recorder.wait_recorded(ended.time + 0.6)
                heard = [(at, block) for at, block in self.recorder.timed_blocks(sent, MARK_BLOCK)
                         if tone.rms(block) > 0.25 * expected]
                self.assertTrue(heard, "the stream was never heard")
                last_heard = heard[-1][0] + MARK_BLOCK / tone.RATE
                # The recorder's own blocks on one side; on the other, the
                # device's buffer, which the monitor carries as it is filled,
                # and a loaded 2-core machine.
                self.assertGreaterEqual(ended.time, last_heard - 0.02, "the end was reported before it was heard")
                self.assertLess(ended.time, last_heard + 0.3, "the end was reported long after it was heard")
        self.quit(driver)

    def test_a_volume_change_once_the_stream_has_run_dry_brings_nothing_back(self):
        """The stream ended (the page shows RECONNECTING with it still
        attached), or stalled with its connection open: two volume changes
        then must not play again what was heard before the silence."""
        payload = tone.mp3_tone(OTHER_HZ, 1.5)
        for name, server in [("ended", servers.PacedStream(payload, len(payload))),
                             ("stalled", servers.StallingServer(payload))]:
            with self.subTest(name), server:
                driver = self.start_driver()
                sent = time.monotonic()
                driver.play(server.url(), 1.0)
                self.wait_level(sent, 1.0, OTHER_HZ)
                self.assertSilentAfter(time.monotonic(), timeout=10)
                changed = time.monotonic()
                driver.volume(0.5)
                time.sleep(0.3)
                driver.volume(0.8)
                until = changed + 1.2
                self.recorder.wait_recorded(until)
                loudest = tone.loudest_block(self.recorder.samples(changed, until), tone.BLOCK)
                self.assertLess(loudest, tone.SILENT, "sound already heard came back")
                self.quit(driver)

    def test_a_sound_server_that_stops_answering_holds_up_no_command(self):
        driver = self.start_driver()
        self.play_and_hear(driver, self.station.stream_url, 1.0)
        self.addCleanup(self.pulse.thaw)
        self.pulse.freeze()
        mark = driver.mark()
        for volume in (0.5, 0.4, 0.3, 0.2, 0.1):
            driver.volume(volume)
        driver.stop()
        # Nothing of the engine's own waits on the server: a second is the
        # command's own time and a margin for a loaded machine.
        self.wait_line(driver.stdout, "[KMR] Audio stopped", mark[0], timeout=1.0)
        self.pulse.thaw()
        self.play_and_hear(driver, self.station.stream_url, 1.0)
        self.quit(driver)


class SinkWithoutRewindsTest(EngineTestCase):
    """A sink that never plays again what it has read (as PipeWire's
    server, Bluetooth sinks and this null sink do): the engine rewrites only
    what the server has not read yet, so a new stream's opening is heard
    whole, as long as from a stopped start."""

    SINK = "kmr_norewind"
    pulse_modules = (f"module-null-sink sink_name={SINK} norewinds=1",)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pulse.set_default_sink(cls.SINK)
        cls.recorder = pulse.Recorder(cls.pulse, tone.RATE, sink=cls.SINK)
        cls.recorder.start()
        cls.addClassCleanup(cls.recorder.stop)

    def marker_heard(self, driver, sent):
        """Seconds of the marker heard, and what was heard, as runs."""
        self.wait_level(sent, 0.5, OTHER_HZ)
        kinds = heard_tones(self.recorder.samples(sent))
        heard = marker_seconds(kinds)
        self.assertIsNotNone(heard, "the stream's tone was not told apart" + self.describe(driver))
        return heard, runs(kinds)[:12]

    def test_a_new_streams_opening_is_heard_whole(self):
        driver = self.start_driver()
        with servers.PacedStream(tone.mp3_tones([(MARKER_HZ, MARKER_SECONDS), (OTHER_HZ, 30)])) as marked:
            sent = time.monotonic()
            driver.play(marked.url(), 0.5)
            from_stopped, tones = self.marker_heard(driver, sent)
            # All of it but a 20 ms block of onset and the measure's own
            # resolution: a loss in the server's path would show.
            self.assertGreaterEqual(from_stopped, MARKER_SECONDS - 0.02,
                                    f"the opening is not heard whole even from a stop; heard (Hz, ms): {tones}")
            for _ in range(ROUNDS):
                self.play_and_hear(driver, self.station.stream_url, 1.0)
                sent = time.monotonic()
                driver.play(marked.url(), 0.5)
                heard, tones = self.marker_heard(driver, sent)
                # One 5 ms block of the measure's own resolution.
                self.assertGreaterEqual(heard, from_stopped - MARK_BLOCK / tone.RATE,
                                        f"heard from a stop: {from_stopped:.3f} s; heard (Hz, ms): {tones}")
        self.quit(driver)


if __name__ == "__main__":
    main()
