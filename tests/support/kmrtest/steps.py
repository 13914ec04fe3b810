"""The stepped-tone programme read back from a recording: the demo
station's `steps` programme holds each of 64 frequencies (500, 600, ...
6800 Hz) for 100 ms, in that order, over and over, so the recording's
sequence of steps shows any gap, repeat or skip in what was played."""

import dataclasses

BASE_HZ = 500
SPACING_HZ = 100
COUNT = 64
STEP_SECONDS = 0.1
WINDOW_SECONDS = 0.005
# A step's content is 100 ms, 20 windows; the window across each edge may be
# read as either step or as neither, so a whole step reads 19 or 20 windows.
# One more or one less is let pass; a frame repeated or lost (26 ms, some
# five windows) is not.
SHORTEST_STEP_WINDOWS = 18
LONGEST_STEP_WINDOWS = 21
# Quieter than this (peak, fraction of full scale) is silence: the
# programme's amplitude is 1/8.
QUIET = 0.02


def window_steps(samples, rate):
    """The step (0..63) heard in each 5 ms window, None where none is
    (silence, noise, a click). Frequency from the zero crossings."""
    size = round(rate * WINDOW_SECONDS)
    floor = QUIET * 32768
    steps = []
    for start in range(0, len(samples) - size + 1, size):
        block = samples[start:start + size]
        if max(block) < floor:
            steps.append(None)
            continue
        crossings = []
        previous = block[0]
        for i in range(1, size):
            value = block[i]
            if (previous < 0) != (value < 0):
                crossings.append(i - 1 + previous / (previous - value))
            previous = value
        if len(crossings) < 3:
            steps.append(None)
            continue
        hz = (len(crossings) - 1) * rate / (2 * (crossings[-1] - crossings[0]))
        k = round((hz - BASE_HZ) / SPACING_HZ)
        steps.append(k if 0 <= k < COUNT and abs(hz - BASE_HZ - k * SPACING_HZ) < 0.3 * SPACING_HZ else None)
    return steps


# Up to this many unreadable windows in a row are a step's edge, not a gap.
EDGE_WINDOWS = 2


@dataclasses.dataclass
class Reading:
    """What a recording of the programme shows."""
    steps: int = 0  # steps heard
    repeats: int = 0  # times the programme went back, or a step ran long
    skips: int = 0  # times it jumped ahead, or a step ran short
    longest_gap: float = 0.0  # seconds: the longest stretch with no step heard, edges apart
    gaps: list = dataclasses.field(default_factory=list)  # (seconds in, seconds long) of each such stretch
    faults: list = dataclasses.field(default_factory=list)  # each repeat and skip, described


def read(samples, rate):
    """Reads the steps of `samples`, which should begin and end inside the
    programme. A step's length counts only the windows in which it is
    heard, so a drop-out inside a step is a gap, not a repeat or a skip."""
    windows = window_steps(samples, rate)
    runs = []  # [step, windows heard, first window, index in runs]
    reading = Reading()
    stretch = 0
    for i, k in enumerate(windows):
        if k is None:
            stretch += 1
            continue
        if runs and stretch > EDGE_WINDOWS:
            reading.longest_gap = max(reading.longest_gap, stretch * WINDOW_SECONDS)
            reading.gaps.append((round((i - stretch) * WINDOW_SECONDS, 3), round(stretch * WINDOW_SECONDS, 3)))
        stretch = 0
        if runs and runs[-1][0] == k:
            runs[-1][1] += 1
        else:
            runs.append([k, 1, i, len(runs)])

    def fault(kind, text, run):
        setattr(reading, kind, getattr(reading, kind) + 1)
        at = run[3]  # a step joined from several runs is its first
        nearby = " ".join(f"{k}x{n}" for k, n, _, _ in runs[max(0, at - 3):at + 4])
        reading.faults.append(f"{text} at {run[2] * WINDOW_SECONDS:.3f}s (steps x windows: {nearby})")

    steps = []  # runs of more than EDGE_WINDOWS (shorter: an edge or a click read wrongly), joined
    for run in runs:
        if run[1] <= EDGE_WINDOWS:
            continue
        if steps and steps[-1][0] == run[0]:
            steps[-1][1] += run[1]
        else:
            steps.append(list(run))
    for before, after in zip(steps, steps[1:]):
        delta = (after[0] - before[0]) % COUNT
        if delta > COUNT // 2:
            fault("repeats", f"back from step {before[0]} to {after[0]}", after)
        elif delta != 1:
            fault("skips", f"ahead from step {before[0]} to {after[0]}", after)
    for run in steps[1:-1]:  # the first and the last are cut by the recording
        if run[1] > LONGEST_STEP_WINDOWS:
            fault("repeats", f"step {run[0]} heard for {run[1] * WINDOW_SECONDS:.3f}s", run)
        elif run[1] < SHORTEST_STEP_WINDOWS:
            fault("skips", f"step {run[0]} heard for {run[1] * WINDOW_SECONDS:.3f}s", run)
    reading.steps = len(steps)
    return reading
