"""Level and frequency of recorded audio (signed 16-bit samples), and MP3
tones for fixtures."""

import math
import statistics
import subprocess
import time

from . import procs

FULL_SCALE = 32768.0


def rms(samples):
    """Root-mean-square level as a fraction of full scale."""
    if not samples:
        return 0.0
    return math.sqrt(sum(v * v for v in samples) / len(samples)) / FULL_SCALE


def goertzel_power(samples, rate, freq):
    """Power of the DFT term at freq over all samples (Goertzel)."""
    coeff = 2.0 * math.cos(2.0 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for v in samples:
        s1, s2 = v + coeff * s1 - s2, s1
    return s1 * s1 + s2 * s2 - coeff * s1 * s2


def tone_share(samples, rate, freq):
    """Fraction of the signal's energy at freq: about 1 for a pure tone of
    that frequency (whole cycles in the window), about 0 for other sounds and
    for silence."""
    energy = sum(v * v for v in samples)
    if energy == 0:
        return 0.0
    return 2.0 * goertzel_power(samples, rate, freq) / (len(samples) * energy)


def blocks(samples, size):
    """The whole blocks of `size` samples."""
    return [samples[i:i + size] for i in range(0, len(samples) - size + 1, size)]


def steady_level(samples, size):
    """Median RMS of the blocks: the level that a few short drop-outs (an
    output underrun on a busy machine) leave unchanged."""
    return statistics.median(rms(b) for b in blocks(samples, size))


def loudest_block(samples, size):
    """RMS of the loudest block: below a floor, the samples are silent."""
    return max(rms(b) for b in blocks(samples, size))


def steady_share(samples, rate, freq, size):
    """Median share of freq in the blocks (see tone_share)."""
    return statistics.median(tone_share(b, rate, freq) for b in blocks(samples, size))


def mp3_tone(freq, seconds):
    """A 128 kbps MP3 of a sine tone of amplitude 1/8 in both channels, as the
    demo station's tone programme carries it, encoded by ffmpeg."""
    return subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi",
         "-i", f"sine=frequency={freq}:sample_rate=44100,pan=stereo|c0=c0|c1=c0",
         "-t", str(seconds), "-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3", "-"],
        check=True, capture_output=True, timeout=60).stdout


def mp3_tones(steps):
    """As mp3_tone, for tones one after another: steps of (freq, seconds)."""
    inputs = [arg for freq, seconds in steps
              for arg in ("-f", "lavfi", "-i", f"sine=frequency={freq}:sample_rate=44100:duration={seconds}")]
    joined = f"concat=n={len(steps)}:v=0:a=1,pan=stereo|c0=c0|c1=c0"
    return subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", *inputs, "-filter_complex", joined,
         "-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3", "-"],
        check=True, capture_output=True, timeout=60).stdout


# --- the tone heard at a level -----------------------------------------------

RATE = 16000  # recording rate of the level checks
WINDOW = 0.5  # seconds of sound per level check
BLOCK = 800  # samples per block within it: whole cycles of 440 and 880 Hz
LEVEL_TOLERANCE = 0.15  # relative
SILENT = 0.001  # RMS of a block below this is silence (a null sink renders zeros)
# Seconds from a stop, a mute or the player's end to silence at the sink: the
# 0.3 s the player promises, and a margin for a loaded 2-core machine.
STOPPED_WITHIN = 0.3 + 0.2


def heard(samples, expected, hz):
    """Whether samples (at RATE) carry the tone hz steadily at RMS
    `expected`, or for 0 are silent throughout."""
    if expected == 0:
        return loudest_block(samples, BLOCK) < SILENT
    return (abs(steady_level(samples, BLOCK) - expected) <= LEVEL_TOLERANCE * expected
            and steady_share(samples, RATE, hz, BLOCK) > 0.9)


def wait_heard(recorder, after, expected, hz, timeout):
    """Waits for WINDOW seconds recorded after `after` that are `heard` at
    RMS `expected`. Returns (their steady level, None), or (None, what the
    last window held) when none came within `timeout` seconds."""
    window = recorder.wait_window(after, WINDOW, timeout, lambda s: heard(s, expected, hz))
    if window is None:
        return None, "nothing recorded"
    if not heard(window, expected, hz):
        return None, (f"level {steady_level(window, BLOCK):.4f}, loudest block "
                      f"{loudest_block(window, BLOCK):.4f}, share of {hz} Hz "
                      f"{steady_share(window, RATE, hz, BLOCK):.2f}")
    return steady_level(window, BLOCK), None



LEVEL_STEP = 400  # samples of a recording per level step: 25 ms, 11 cycles of 440 Hz
LEVEL_HOLD = 0.3  # seconds a new level must then hold


def level_reached_at(recorder, sent, expected, timeout=5):
    """The time of the first LEVEL_STEP after `sent` from which the
    recording stays at RMS `expected` (silent for 0) for LEVEL_HOLD seconds,
    or None."""
    def at_level(block):
        level = rms(block)
        if expected == 0:
            return level < SILENT
        return abs(level - expected) <= LEVEL_TOLERANCE * expected

    needed = round(LEVEL_HOLD * RATE / LEVEL_STEP)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.05)
        steps = blocks(recorder.samples(sent), LEVEL_STEP)
        for first in range(len(steps) - needed + 1):
            if all(at_level(b) for b in steps[first:first + needed]):
                return sent + first * LEVEL_STEP / RATE
    return None


def still_sounding(recorder, sent, within=STOPPED_WITHIN):
    """Waits for WINDOW seconds recorded from `within` seconds after `sent`
    on. Returns None when they are silent throughout, else what their
    loudest block held."""
    start = sent + within
    procs.wait_until(lambda: recorder.now() >= start + WINDOW, within + WINDOW + 10)
    samples = recorder.samples(start, start + WINDOW)
    if len(samples) < BLOCK:
        return "nothing recorded"
    loudest = loudest_block(samples, BLOCK)
    return None if loudest < SILENT else f"still sounding {within}s on: loudest block {loudest:.4f}"
