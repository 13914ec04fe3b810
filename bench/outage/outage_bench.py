"""The outage benchmark behind bench/outage.sh: the real program, driven
through WebKitWebDriver, plays the demo station's tone; a loop kills the
station (and twice the sound server) and starts it again, and the tone
heard again at the sink's monitor marks each recovery. Each recovery is timed
from the first 200 the bench's own poller gets from the station's mount (or
the sound server's first answer) to the recorded tone, signed: a page that
reconnects before the poller saw the mount counts as negative."""

import concurrent.futures
import contextlib
import math
import random
import signal
import statistics
import sys
import time

from selenium.webdriver.common.by import By

from kmrdesktop.player import ProgramSession
from kmrdesktop.xserver import Openbox, Xvfb
from kmrtest import procs, procstat, pulse, station, tone

STREAM_PORT, FEED_PORT = 8020, 9001  # the page's own station ports
UP_SECONDS = (20, 60)    # how long the station stays up between outages
DOWN_SECONDS = (1, 15)   # how long an outage lasts
HEARD_WITHIN = 60        # an outage not recovered by then counts as lost
LEVEL = 0.5 * 0.3 * station.DemoStation.TONE_AMPLITUDE / math.sqrt(2)  # half the RMS at volume 30
# The bars: every outage recovered, and (seconds from back to heard)
MEDIAN_BAR, WORST_BAR = 2.0, 6.0
# No growth from after the first outage (which opens what the web view keeps)
# to the end: threads and descriptors no more, RSS within the allocator's
# noise.
RSS_NOISE_MIB = 4.0
SETTLE_SECONDS = 10
# Seconds between two blocks' arrival beyond which the recording had a gap
# (the sound server away) rather than a late delivery.
GAP = 0.25


def figures(pid):
    threads, descriptors = procstat.holdings(pid)
    return {"threads": threads, "descriptors": descriptors, "rss_mib": procstat.rss_kib(pid) / 1024}


def first_run(recorder, after, loud, seconds):
    """Time of the first sample of the first `seconds` after `after`
    throughout which every block is above the played tone's half level
    (loud) or below it (not loud), or None. Times come from the recorder's
    arrival times, so a run never spans a gap in the recording."""
    needed = max(1, round(seconds * recorder.rate / tone.BLOCK))
    block_seconds = tone.BLOCK / recorder.rate
    run, began, previous = 0, None, None
    for at, block in recorder.timed_blocks(after, tone.BLOCK):
        contiguous = previous is not None and at - previous < block_seconds + GAP
        if (tone.rms(block) > LEVEL) != loud:
            run = 0
        elif run and contiguous:
            run += 1
        else:
            run, began = 1, at
        previous = at
        if run == needed:
            return began
    return None


def wait_run(recorder, after, loud, seconds):
    return procs.wait_until(lambda: first_run(recorder, after, loud, seconds), HEARD_WITHIN, 0.05)


def station_outage(demo, recorder, rng):
    """The station killed and started again; returns (seconds away, seconds
    from back to heard again or None, None)."""
    went = time.monotonic()
    demo.kill_server()
    time.sleep(rng.uniform(*DOWN_SECONDS))
    back = demo.start_timed()
    # The sound goes on for a moment after the station went (what was
    # buffered): the comeback is the first sound after silence. A short
    # drop-out on a loaded machine is not it.
    silent = wait_run(recorder, went, False, 0.5)
    heard = wait_run(recorder, silent, True, 0.2) if silent else None
    return back - went, None if heard is None else heard - back, None


def server_outage(sound, recorder, rng):
    """The sound server crashed and started again; returns (seconds away,
    seconds from back to the player's stream running in it again, or None
    unless the tone is heard again too, seconds from back to heard or None).
    A recovery is the tone heard again; it is timed by the stream running:
    a fresh null sink renders its first block only after up to 2 s, for the
    recorder as for the player, so the stream is polled beside the
    recording."""
    went = time.monotonic()
    sound.crash()
    time.sleep(rng.uniform(*DOWN_SECONDS))
    sound.restart()  # returns once the server answers
    back = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        playing = pool.submit(procs.wait_until, lambda: sound.running_inputs() > 0 and time.monotonic(),
                              HEARD_WITHIN, 0.05)
        recorder.stop()  # its parec ended with the server
        recorder.start()
        resumed = recorder.now()
        heard = wait_run(recorder, back, True, 0.2)
        streamed = playing.result()
    print(f"  the recorder resumed {resumed - back:+.2f} s after the server answered", flush=True)
    heard = None if heard is None else heard - back
    # A stream that runs but is never heard (silence, or the tone lost on
    # the way to the sink) is no recovery.
    recovered = None if streamed is None or heard is None else streamed - back
    if streamed is not None and heard is None:
        print(f"  its stream ran again {streamed - back:+.2f} s after the server answered, "
              f"but the tone was not heard within {HEARD_WITHIN} s", flush=True)
    return back - went, recovered, heard


def settled(pid, baseline):
    """Threads and descriptors back to no more than `baseline`, given
    SETTLE_SECONDS for workers to wind down; the figures then."""
    procs.wait_until(lambda: all(now <= then for now, then in
                                 zip(procstat.holdings(pid), (baseline["threads"], baseline["descriptors"]))),
                     SETTLE_SECONDS, 0.5)
    return figures(pid)


def bars(outages, warm, end):
    """(what, met) for each stated bar."""
    times = [r for _, _, r, _ in outages if r is not None]
    result = [(f"every outage recovered ({len(times)} of {len(outages)})", len(times) == len(outages))]
    if times:
        result += [(f"median {statistics.median(times):+.2f} s < {MEDIAN_BAR} s", statistics.median(times) < MEDIAN_BAR),
                   (f"worst {max(times):+.2f} s < {WORST_BAR} s", max(times) < WORST_BAR)]
    result += [(f"threads {end['threads']} <= {warm['threads']}", end["threads"] <= warm["threads"]),
               (f"descriptors {end['descriptors']} <= {warm['descriptors']}", end["descriptors"] <= warm["descriptors"]),
               (f"RSS {end['rss_mib']:.1f} MiB <= {warm['rss_mib']:.1f} + {RSS_NOISE_MIB} MiB",
                end["rss_mib"] <= warm["rss_mib"] + RSS_NOISE_MIB)]
    return result


def run(launcher, seconds, seed):
    rng = random.Random(seed)
    with contextlib.ExitStack() as stack:
        display = stack.enter_context(Xvfb()).display
        stack.enter_context(Openbox(display))
        sound = stack.enter_context(pulse.PulseServer())
        recorder = stack.enter_context(pulse.Recorder(sound, tone.RATE))
        demo = stack.enter_context(station.DemoStation(
            programme="tone", tone_hz=440, stream_port=STREAM_PORT, feed_port=FEED_PORT))
        session = stack.enter_context(ProgramSession(display, launcher, sound.env))
        drive = session.drive()
        pid = drive.run.pid()
        procs.wait_until(lambda: "[KMR] Kalimora Player started" in drive.run.stdout(), 30)
        pressed = time.monotonic()
        drive.driver.find_element(By.ID, "btn-playstop").click()
        if wait_run(recorder, pressed, True, 0.2) is None:
            raise RuntimeError("the first play was never heard")
        time.sleep(5)
        start = figures(pid)
        warm = None

        server_crashes = [seconds / 3, 2 * seconds / 3]
        began = time.monotonic()
        outages = []
        while time.monotonic() - began < seconds:
            time.sleep(rng.uniform(*UP_SECONDS))
            crash_server = bool(server_crashes) and time.monotonic() - began >= server_crashes[0]
            if crash_server:
                server_crashes.pop(0)
            what = "sound server" if crash_server else "station"
            away, recovered, heard = (server_outage(sound, recorder, rng) if crash_server
                                      else station_outage(demo, recorder, rng))
            outages.append((what, away, recovered, heard))
            if recovered is None:
                shown = "NOT RECOVERED"
            elif crash_server:
                shown = (f"its stream running again {recovered:+.2f} s after it was back, heard "
                         + ("never" if heard is None else f"{heard:+.2f} s"))
            else:
                shown = f"heard again {recovered:+.2f} s after it was back"
            print(f"outage {len(outages):3d}: {what} away {away:5.1f} s, {shown}", flush=True)
            if recovered is None:
                drive.driver.find_element(By.ID, "btn-playstop").click()  # stop, then play again
                drive.driver.find_element(By.ID, "btn-playstop").click()
            if warm is None:
                time.sleep(5)
                warm = figures(pid)
        end = settled(pid, warm)

    recovered = [r for _, _, r, _ in outages if r is not None]
    print(f"\n{len(outages)} outages in {seconds} s, {len(outages) - len(recovered)} not recovered")
    for label, kind, figure in (("station heard", "station", 2), ("sound server stream running", "sound server", 2),
                                ("sound server heard", "sound server", 3)):
        times = sorted(o[figure] for o in outages if o[0] == kind and o[figure] is not None)
        if times:
            print(f"{label}: {len(times)} recovered, median {statistics.median(times):+.2f} s, "
                  f"best {times[0]:+.2f} s, worst {times[-1]:+.2f} s, "
                  f"{sum(1 for t in times if t < 0)} negative")
    for key in start:
        print(f"{key}: {start[key]:.1f} at start, {warm[key]:.1f} after the first outage, {end[key]:.1f} at the end")
    missed = 0
    for what, met in bars(outages, warm, end):
        print(f"bar: {what}: {'met' if met else 'MISSED'}")
        missed += not met
    return 1 if missed else 0


if __name__ == "__main__":
    # Ended by a signal, it still stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(run(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
