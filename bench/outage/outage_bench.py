"""The outage benchmark behind bench/outage.sh: the real program, driven
through WebKitWebDriver, plays the demo station's tone; a loop kills the
station (and twice the sound server) and starts it again, and the tone
heard again at the sink's monitor marks each recovery."""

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


def figures(pid):
    threads, descriptors = procstat.holdings(pid)
    return {"threads": threads, "descriptors": descriptors, "rss_mib": procstat.rss_kib(pid) / 1024}


def first_run(recorder, after, loud, seconds):
    """Start of the first `seconds` after `after` throughout which every
    block is above the played tone's half level (loud) or below it (not
    loud), or None."""
    needed = max(1, round(seconds * recorder.rate / tone.BLOCK))
    samples = recorder.samples(after)
    run = 0
    for i, block in enumerate(tone.blocks(samples, tone.BLOCK)):
        run = run + 1 if (tone.rms(block) > LEVEL) == loud else 0
        if run == needed:
            return after + (i + 1 - needed) * tone.BLOCK / recorder.rate
    return None


def wait_run(recorder, after, loud, seconds):
    return procs.wait_until(lambda: first_run(recorder, after, loud, seconds), HEARD_WITHIN, 0.05)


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

        server_crashes = [seconds / 3, 2 * seconds / 3]
        began = time.monotonic()
        outages = []
        while time.monotonic() - began < seconds:
            time.sleep(rng.uniform(*UP_SECONDS))
            crash_server = bool(server_crashes) and time.monotonic() - began >= server_crashes[0]
            what = "sound server" if crash_server else "station"
            went = time.monotonic()
            if crash_server:
                server_crashes.pop(0)
                sound.crash()
            else:
                demo.kill_server()
            time.sleep(rng.uniform(*DOWN_SECONDS))
            if crash_server:
                sound.restart()
                back = time.monotonic()
                recorder.stop()
                recorder.start()
            else:
                # The station takes listeners somewhere between asking it to
                # start and its mount answering; the latter counts as back.
                demo.start()
                back = time.monotonic()
            if crash_server:
                # Nothing was recorded while the server was away: the new
                # recording starts silent or with the player already back.
                silent = back
            else:
                # The sound goes on for a moment after the station went
                # (what was buffered): the comeback is the first sound after
                # silence. A short drop-out on a loaded machine is not it.
                silent = wait_run(recorder, went, False, 0.5)
            heard = wait_run(recorder, silent, True, 0.2) if silent else None
            outages.append((what, back - went, None if heard is None else heard - back))
            shown = "NOT RECOVERED" if heard is None else f"heard again {heard - back:+.2f} s after it was back"
            print(f"outage {len(outages):3d}: {what} away {back - went:5.1f} s, {shown}", flush=True)
            if heard is None:
                drive.driver.find_element(By.ID, "btn-playstop").click()  # stop, then play again
                drive.driver.find_element(By.ID, "btn-playstop").click()
        time.sleep(5)
        end = figures(pid)

    times = [max(0.0, r) for _, _, r in outages if r is not None]
    lost = len(outages) - len(times)
    print(f"\n{len(outages)} outages in {seconds} s, {lost} not recovered")
    if times:
        print(f"recovery: median {statistics.median(times):.2f} s, worst {max(times):.2f} s "
              f"(before the station's mount answered counts as 0; bar: median < 2 s, worst < 6 s)")
    for key in start:
        print(f"{key}: {start[key]:.1f} at start, {end[key]:.1f} at the end")
    return 0 if lost == 0 else 1


if __name__ == "__main__":
    # Ended by a signal, it still stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(run(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
