"""The stepped-tone reading over synthetic recordings of the programme,
clean and with the faults a splice can make: a frame or a step played twice
or lost, a second played again, a short silence. Each fault is caught
wherever it falls in a step."""

import math
import unittest

from kmrtest import steps

RATE = 44100
FRAME = 1152 / 44100  # one MP3 frame


def programme(seconds, start=0.0):
    """The programme from `start` seconds in, as 16-bit samples at RATE."""
    samples = []
    phase = 0.0
    for i in range(round(seconds * RATE)):
        t = start + i / RATE
        k = int(t / steps.STEP_SECONDS + 1e-9) % steps.COUNT
        phase += 2 * math.pi * (steps.BASE_HZ + k * steps.SPACING_HZ) / RATE
        samples.append(round(32767 / 8 * math.sin(phase)))
    return samples


def spliced(at, shift, silence=0.0, seconds=3.0):
    """The programme with, `at` seconds in, the stream going on `shift`
    seconds later in the programme (negative: played again) after
    `silence` seconds of nothing."""
    before = programme(at)
    after = programme(seconds - at, start=at + shift)
    return before + [0] * round(silence * RATE) + after


class StepsReadingTest(unittest.TestCase):
    def test_a_clean_recording_reads_every_step_and_no_fault(self):
        for start in (0.0, 0.013, 0.05, 0.087):
            with self.subTest(start=start):
                reading = steps.read(programme(3.0, start), RATE)
                self.assertEqual((reading.repeats, reading.skips, reading.gaps), (0, 0, []), reading)
                self.assertGreaterEqual(reading.steps, 29)

    def test_each_splice_fault_is_caught_wherever_it_falls_in_a_step(self):
        cases = [
            ("a frame played twice", -FRAME, 0.0, "repeats"),
            ("a frame lost", FRAME, 0.0, "skips"),
            ("a step played twice", -0.1, 0.0, "repeats"),
            ("a step lost", 0.1, 0.0, "skips"),
            ("a second played again", -1.0, 0.0, "repeats"),
            ("40 ms of silence", 0.0, 0.04, "gaps"),
        ]
        for name, shift, silence, fault in cases:
            for offset in (0.0, 0.013, 0.05, 0.087):  # where in a step the splice falls
                with self.subTest(name, offset=offset):
                    reading = steps.read(spliced(1.5 + offset, shift, silence), RATE)
                    found = getattr(reading, fault)
                    self.assertTrue(found, reading)
                    if fault == "gaps":
                        self.assertAlmostEqual(reading.longest_gap, silence, delta=0.011)


if __name__ == "__main__":
    unittest.main()
