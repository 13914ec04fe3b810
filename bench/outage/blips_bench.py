"""The blip benchmark behind bench/blips.sh: short breaks of the connection
between a player and the demo station, made by a relay on the page's station
port (cuts, stalls of the open connection, a reconnect that hangs), and what
the recording of the station's stepped-tone programme shows of each: the
longest stretch with no step heard (the gap), and the steps heard twice
(repeats) or never (skips)."""

import contextlib
import signal
import sys
import time

from selenium.webdriver.common.by import By

from kmrdesktop.player import ProgramSession
from kmrdesktop.xserver import Openbox, Xvfb
from kmrtest import procs, proxy, pulse, station, steps

STREAM_PORT, FEED_PORT = 8020, 9001  # the page's own station ports
RATE = 44100  # the steps reach 6.8 kHz
CUTS = (0.2, 1.0, 2.0, 5.0)  # seconds the relay refuses connections
STALLS = (0.5, 1.0, 2.0)  # seconds the connection stays open and silent, new ones refused
HANG = 1.5  # seconds new connections are accepted and never answered, after a reset
# What the engine holds at a break: the station's 64 KiB burst at 128 kbps;
# the new response is heard once it has played.
LEAD_SECONDS = 65535 * 8 / 128000
# After a cut: the lead, the page's reconnect (1 s after the stream ends,
# then every 2 s) and a station's first bytes, with a margin.
SETTLE_SECONDS = LEAD_SECONDS + 6.0
STEADY_SECONDS = 3.0  # played before each cut
BARRED_UP_TO = 2.0  # cuts up to this long must not be heard


def cut_once(relay, recorder, kind, pause):
    """One break; returns the Reading of the recording around it (from 1 s
    before the break to SETTLE_SECONDS after the relay accepts again) and
    whether the programme was heard at its end."""
    time.sleep(STEADY_SECONDS)
    start = time.monotonic() - 1.0
    relay.break_for(kind, pause)
    time.sleep(pause + SETTLE_SECONDS)
    end = time.monotonic()
    procs.wait_until(lambda: recorder.now() >= end, 5)
    samples = recorder.samples(start, end)
    reading = steps.read(samples, RATE)
    windows = steps.window_steps(samples, RATE)
    tail = windows[-round(0.5 / steps.WINDOW_SECONDS):]
    back = sum(k is not None for k in tail) > len(tail) // 2
    if not back:
        # Silent to the end: the gap runs on past the window.
        heard = [i for i, k in enumerate(windows) if k is not None]
        silent_for = (len(windows) - (heard[-1] + 1 if heard else 0)) * steps.WINDOW_SECONDS
        reading.longest_gap = max(reading.longest_gap, silent_for)
    return reading, back


def cuts(count):
    """The breaks in order: each cut length `count` times, reset and close
    in turn; each stall length and the hang `count` times."""
    kinds = ("reset", "close")
    return ([(kinds[i % 2], pause) for pause in CUTS for i in range(count)] +
            [("stall", pause) for pause in STALLS for _ in range(count)] +
            [("hang", HANG) for _ in range(count)])


def report(name, kind, pause, reading, back):
    print(f"{name:8s} {kind:5s} {pause:4.1f} s: gap {reading.longest_gap:5.3f} s{'' if back else ' or more'}, "
          f"repeats {reading.repeats}, skips {reading.skips}, sound back: {'yes' if back else 'NO'}"
          + (f"  ({'; '.join(reading.faults)})" if reading.faults else ""), flush=True)


def play_cuts(name, relay, recorder, count, results):
    for kind, pause in cuts(count):
        reading, back = cut_once(relay, recorder, kind, pause)
        results.append((name, kind, pause, reading, back))
        report(name, kind, pause, reading, back)


def mpv_cuts(relay, recorder, env, count, results):
    """mpv started afresh for each break, as the program plays each from a
    steady stream: a player that gave up on an earlier break does not carry
    that into the next."""
    running = 0
    for kind, pause in cuts(count):
        with procs.Helper(["mpv", "--no-config", "--no-video", "--really-quiet", "--ao=pulse", relay.url()],
                          env=env) as mpv:
            if recorder.wait_for_sound(time.monotonic(), 15) is None:
                raise RuntimeError("mpv was never heard")
            reading, back = cut_once(relay, recorder, kind, pause)
            running += mpv.popen.poll() is None
        results.append(("mpv", kind, pause, reading, back))
        report("mpv", kind, pause, reading, back)
    return running


def run(launcher, count):
    results = []
    with contextlib.ExitStack() as stack:
        display = stack.enter_context(Xvfb()).display
        stack.enter_context(Openbox(display))
        sound = stack.enter_context(pulse.PulseServer())
        recorder = stack.enter_context(pulse.Recorder(sound, RATE))
        demo = stack.enter_context(station.DemoStation(
            programme="steps", stream_port=procs.free_port(), feed_port=FEED_PORT))
        relay = stack.enter_context(proxy.CuttingProxy(demo.stream_port, STREAM_PORT))
        # A station sends a new listener at most what it has sent since it
        # started: the lead is whole once it has been on air longer than that.
        time.sleep(LEAD_SECONDS + 1.0)

        with ProgramSession(display, launcher, sound.env) as session:
            drive = session.drive()
            procs.wait_until(lambda: "[KMR] Kalimora Player started" in drive.run.stdout(), 30)
            pressed = time.monotonic()
            drive.driver.find_element(By.ID, "btn-playstop").click()
            if recorder.wait_for_sound(pressed, 15) is None:
                raise RuntimeError("the first play was never heard")
            play_cuts("program", relay, recorder, count, results)
            resumed = drive.run.stdout().count("[KMR] Stream resumed after ")
            print(f"program: {resumed} resume lines", flush=True)

        mpv_running = mpv_cuts(relay, recorder, sound.env, count, results)

    breaks = [("cut", p) for p in CUTS] + [("stall", p) for p in STALLS] + [("hang", HANG)]

    def rows_of(name, kind, pause):
        return [r for r in results if r[0] == name and r[2] == pause and (r[1] in ("reset", "close")) == (kind == "cut")
                and (kind == "cut" or r[1] == kind)]

    print(f"\n{'player':8s} {'break':>11s} {'worst gap':>10s} {'repeats':>8s} {'skips':>6s} {'sound back':>11s}")
    for name in ("program", "mpv"):
        for kind, pause in breaks:
            rows = rows_of(name, kind, pause)
            print(f"{name:8s} {kind:5s} {pause:4.1f}s {max(r[3].longest_gap for r in rows):9.3f}s "
                  f"{sum(r[3].repeats for r in rows):8d} {sum(r[3].skips for r in rows):6d} "
                  f"{sum(r[4] for r in rows):5d} of {len(rows)}")
    print(f"mpv still running after its break: {mpv_running} of {len(cuts(count))}")

    missed = 0
    for kind, pause in breaks:
        rows = rows_of("program", kind, pause)
        if pause <= BARRED_UP_TO:
            worst = max(r[3].longest_gap for r in rows)
            wrong = sum(r[3].repeats + r[3].skips for r in rows)
            checks = [(f"{kind}s of {pause} s: worst gap {worst:.3f} s = 0", worst == 0),
                      (f"{kind}s of {pause} s: {wrong} repeats and skips = 0", wrong == 0)]
        else:
            back = sum(r[4] for r in rows)
            checks = [(f"{kind}s of {pause} s: sound back after {back} of {len(rows)}", back == len(rows))]
        for what, met in checks:
            print(f"bar: {what}: {'met' if met else 'MISSED'}")
            missed += not met
    return 1 if missed else 0


if __name__ == "__main__":
    # Ended by a signal, it still stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(run(sys.argv[1], int(sys.argv[2])))
