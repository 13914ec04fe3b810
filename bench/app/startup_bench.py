"""The start-up benchmark behind bench/startup.sh: where the time from the
player's exec to its first painted frame goes, as seen from outside, over
STARTS starts on a private desktop (Xvfb, openbox) with a private PulseAudio
null sink. Each start is timed from the exec to:

  web process     the first sight of WebKit's web process under the player
                  (/proc read every 2 ms): process start, library loading,
                  GTK, the web context and the view, which asks for it
  network process the first sight of WebKit's network process
  start line      "[KMR] Kalimora Player started": the window, its view and
                  the page's load made, then the tray set up
  first paint     the first screen read (every 10 ms) in which the window's
                  area shows 20,000 pixels of the page's background, as
                  bench/app.sh takes it

Prints each start and the median of each mark."""

import argparse
import statistics
import subprocess
import sys
import threading
import time

import measure
from app_bench import AREA, FIRST_PAINT_PIXELS, PAGE_BACKGROUND, end_tree
from kmrdesktop.player import ProgramSession
from kmrdesktop.xserver import Openbox, Xvfb
from kmrtest import pulse

START_LINE = "[KMR] Kalimora Player started"
CHILDREN = {"web process": "WebKitWebProces", "network process": "WebKitNetworkPr"}


def watch_children(root, seen, stop):
    """Records in `seen` the monotonic time each process of CHILDREN is first
    found under root."""
    while not stop.is_set() and len(seen) < len(CHILDREN):
        now = time.monotonic()
        for pid in measure.tree(root)[1:]:
            try:
                with open(f"/proc/{pid}/comm") as f:
                    name = f.read().strip()
            except (FileNotFoundError, ProcessLookupError):
                continue
            for mark, comm in CHILDREN.items():
                if name == comm and mark not in seen:
                    seen[mark] = now
        time.sleep(0.002)


def watch_output(stream, seen):
    for line in stream:
        if START_LINE in line and "start line" not in seen:
            seen["start line"] = time.monotonic()


def one_start(program, env, screen):
    if screen.wait_for_colour(PAGE_BACKGROUND, AREA, FIRST_PAINT_PIXELS, 10, shown=False) is None:
        raise RuntimeError("the last start's window is still on the screen")
    seen, stop = {}, threading.Event()
    started = time.monotonic()
    proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    threads = [threading.Thread(target=watch_children, args=(proc.pid, seen, stop), daemon=True),
               threading.Thread(target=watch_output, args=(proc.stdout, seen), daemon=True)]
    for thread in threads:
        thread.start()
    try:
        painted = screen.wait_for_colour(PAGE_BACKGROUND, AREA, FIRST_PAINT_PIXELS, 60)
        if painted is None:
            raise RuntimeError("the page never showed")
        seen["first paint"] = painted
        deadline = time.monotonic() + 20
        while "start line" not in seen and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        stop.set()
        end_tree(proc.pid)
        proc.wait()
        for thread in threads:
            thread.join(5)
    return {mark: at - started for mark, at in seen.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("starts", type=int)
    args = parser.parse_args()

    marks = ["web process", "network process", "start line", "first paint"]
    rows = []
    with Xvfb("1280x800x24") as xvfb, Openbox(xvfb.display), pulse.PulseServer() as sound, \
            ProgramSession(xvfb.display, args.program, sound.env) as session:
        screen = measure.Screen(xvfb.display)
        try:
            for start in range(args.starts):
                row = one_start(args.program, session.env, screen)
                rows.append(row)
                print(f"start {start + 1}: " + "  ".join(f"{m} {row[m]:.3f}" if m in row else f"{m} -"
                                                         for m in marks), flush=True)
        finally:
            screen.close()
    print(f"\nmedians of {args.starts} starts, seconds from exec:")
    for mark in marks:
        values = [row[mark] for row in rows if mark in row]
        if len(values) < len(rows):
            sys.exit(f"startup.sh: {mark} not seen in every start")
        print(f"  {mark:16s} {statistics.median(values):.3f}  ({min(values):.3f} - {max(values):.3f})")


if __name__ == "__main__":
    main()
