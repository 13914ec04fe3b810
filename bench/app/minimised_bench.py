"""The minimised benchmark behind bench/minimised.sh: the player started on a
private desktop (Xvfb, openbox) with a private PulseAudio null sink and the
demo station on the page's ports (8020, 9001), stopped, minimised, and then
left alone for MINUTES. Its whole process tree's CPU over that time comes
from each thread's exact run time (/proc/PID/task/TID/schedstat), and the
same counters name the threads it went to, with their voluntary context
switches (wake-ups). One 20 s window says little at this level (from one to
the next the figure moves between 0.3 and 0.8 %); minutes say what the
player costs while it waits.

The player's processes (its own, WebKit's web and network processes) are
listed when the count starts and again at its end: a process that ended or
crashed meanwhile would lower the figure, so the run fails unless the same
processes are there at both ends."""

import argparse
import collections
import os
import sys
import time

import measure
from kmrdesktop import x11
from kmrdesktop.player import ProgramSession
from kmrdesktop.xserver import Openbox, Xvfb
from kmrtest import procs, pulse, station

START_LINE = "[KMR] Kalimora Player started"
REST = 5  # seconds after the start line before minimising
SETTLE = 2  # seconds after minimising before counting
BAR = 0.15  # % of one core over the whole time


def thread_counters(pids):
    """{(pid, tid): (process name, thread name, run ns, voluntary switches)}."""
    found = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                process = f.read().strip()
            tids = os.listdir(f"/proc/{pid}/task")
        except (FileNotFoundError, ProcessLookupError):
            continue
        for tid in tids:
            base = f"/proc/{pid}/task/{tid}"
            try:
                with open(f"{base}/comm") as f:
                    name = f.read().strip()
                with open(f"{base}/schedstat") as f:
                    run_ns = int(f.read().split()[0])
                with open(f"{base}/status") as f:
                    switches = next(int(line.split()[1]) for line in f
                                    if line.startswith("voluntary_ctxt_switches"))
            except (FileNotFoundError, ProcessLookupError, StopIteration):
                continue
            found[(int(pid), int(tid))] = (process, name, run_ns, switches)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("minutes", type=float)
    args = parser.parse_args()
    seconds = args.minutes * 60

    with Xvfb("1280x800x24") as xvfb, Openbox(xvfb.display), pulse.PulseServer() as sound, \
            station.DemoStation(programme="demo", stream_port=8020, feed_port=9001), \
            ProgramSession(xvfb.display, args.program, sound.env) as session:
        run = session.launch()
        if not procs.wait_until(lambda: START_LINE in run.stdout(), 60):
            sys.exit("minimised.sh: the player wrote no start line:\n" + run.stderr())
        time.sleep(REST)
        windows = procs.wait_until(lambda: x11.windows_of(xvfb.display, run.proc.pid), 10)
        if not windows:
            sys.exit("minimised.sh: the player has no window")
        x11.minimise(xvfb.display, windows[0])
        if not procs.wait_until(lambda: x11.is_minimised(xvfb.display, windows[0]), 10):
            sys.exit("minimised.sh: the window was not minimised")
        time.sleep(SETTLE)

        # Threads are read again every 10 s: one that ends keeps its last
        # counts, one that starts counts from zero.
        at_start = measure.processes(run.proc.pid)
        before = thread_counters(at_start)
        last = dict(before)
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            time.sleep(min(10.0, max(0.0, seconds - (time.monotonic() - start))))
            last.update(thread_counters(measure.tree(run.proc.pid)))
        elapsed = time.monotonic() - start
        at_end = measure.processes(run.proc.pid)
        if not x11.is_minimised(xvfb.display, windows[0]):
            sys.exit("minimised.sh: the window did not stay minimised")

    by_thread = collections.defaultdict(lambda: [0, 0])
    for key, (process, name, run_ns, switches) in last.items():
        _, _, run_before, switches_before = before.get(key, (None, None, 0, 0))
        entry = by_thread[(process, name)]
        entry[0] += run_ns - run_before
        entry[1] += switches - switches_before
    total_ns = sum(ns for ns, _ in by_thread.values())
    print(f"minimised and stopped for {elapsed:.0f} s; per thread (CPU in ms per minute, "
          "wake-ups per second):")
    for (process, name), (ns, switches) in sorted(by_thread.items(), key=lambda i: -i[1][0]):
        if ns or switches:
            print(f"  {process:16s} {name:16s} {ns / 1e6 / elapsed * 60:8.1f} ms/min "
                  f"{switches / elapsed:7.2f} /s")
    share = 100.0 * total_ns / 1e9 / elapsed
    wakeups = sum(s for _, s in by_thread.values()) / elapsed
    print(f"\nwhole tree: {share:.3f} % of one core, {wakeups:.1f} wake-ups a second")

    def listed(found):
        return ", ".join(f"{name} {pid}" for pid, name in sorted(found.items())) or "none"
    print(f"processes at the start: {listed(at_start)}")
    print(f"processes at the end:   {listed(at_end)}")
    ok = share <= BAR
    print(f"bar: <= {BAR} % of one core: {'pass' if ok else 'MISS'}")
    same = at_start == at_end
    gone = {pid: name for pid, name in at_start.items() if pid not in at_end}
    new = {pid: name for pid, name in at_end.items() if pid not in at_start}
    print(f"bar: the same processes at the end as at the start (gone: {listed(gone)}; "
          f"new: {listed(new)}): {'pass' if same else 'MISS'}")
    sys.exit(0 if ok and same else 1)


if __name__ == "__main__":
    main()
