"""The whole-program benchmark behind bench/app.sh: Kalimora Player against
Debian's Chromium showing the same page files in app mode, one after the
other on one private desktop (Xvfb 1280x800, openbox), one private PulseAudio
null sink and the demo station on the page's ports (stream 8020, feed 9001).

Per run and program:
  start-up    process start to the first screen read (every 10 ms) in which
              the window's area shows at least 20,000 pixels of the page's
              background colour (#0a0a0f): the page's first paint, seen on
              the screen the same way for both programs
  memory      PSS of the whole process tree, after 5 s of rest
  idle        CPU of the whole tree while visible and stopped
  minimised   CPU of the whole tree while the window is minimised
  playing     CPU of the whole tree while playing the stream (play pressed
              with a real click, the sound checked at the sink)
  X server    CPU of Xvfb in each of the three phases, reported beside the
              bars: the drawing a program hands to the X server

The player runs a second time in each run with the desktop's reduce-animation
setting on (gtk-enable-animations off in its settings.ini, which its page
sees as a preference for reduced motion): the same figures, set against the
player's own with the setting unset, from the same runs.

Chromium gets a fresh profile per run; its page gets one extra script
(chromium-bridge.js) that stands in for the host's bridge, so that play
plays the stream through an audio element."""

import argparse
import contextlib
import http.server
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import measure
from kmrdesktop import x11
from kmrdesktop.player import ProgramSession, turn_animations_off
from kmrdesktop.xserver import Openbox, Xvfb
from kmrtest import procs, pulse, station

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

SCREEN = (1280, 800)
WINDOW = (400, 460)
AREA = ((SCREEN[0] - WINDOW[0]) // 2, (SCREEN[1] - WINDOW[1]) // 2, *WINDOW)
PAGE_BACKGROUND = (0x0a, 0x0a, 0x0f)
FIRST_PAINT_PIXELS = 20000
PLAY_FROM_BOTTOM_LEFT = (30, 60)  # centre of the play button in the page
REST = 5

BARS = {  # metric: largest ratio to Chromium
    "start-up s": 0.8,
    "memory MiB": 0.55,
    "CPU idle %": 0.5,
    "CPU playing %": 0.6,
}
# Shown beside the bars but not barred: the minimised player's CPU swings
# from 0.3 to 0.8 % between windows of this length; bench/minimised.sh bars
# it over minutes.
UNBARRED = {"CPU minimised %": "bench/minimised.sh bars it over minutes"}
# With reduced motion, against the player's own figure with it unset: a
# still page costs about what a minimised one does (0.05 of the moving
# page's idle CPU when measured); one loop left running would cost a few %
# of a core and miss the bar.
REDUCED_BARS = {"CPU idle %": 0.2}


# --- the page for Chromium ------------------------------------------------------

def project_version():
    """The version set in project(VERSION) of the top CMakeLists.txt, its one home."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        match = re.search(r"^project\(\S+ VERSION (\S+)", f.read(), re.MULTILINE)
    if not match:
        raise RuntimeError("CMakeLists.txt sets no project(VERSION)")
    return match.group(1)


def page_files(program):
    """The page files as served to Chromium: index.html loads the bridge
    stand-in, which answers with the project's version, just before the
    page script; the logo's copies for each box and scale are those the
    program's build made (its native/config folder)."""
    files = {}
    for name in ("index.html", "style.css", "main.js", "logo.png"):
        with open(os.path.join(ROOT, "src", name), "rb") as f:
            files["/" + name] = f.read()
    built = os.path.join(os.path.dirname(os.path.abspath(program)), "native", "config")
    for name in re.findall(r"logo-[0-9]+\.png", files["/index.html"].decode()):
        try:
            with open(os.path.join(built, name), "rb") as f:
                files["/" + name] = f.read()
        except FileNotFoundError:
            sys.exit(f"app.sh: the page names {name}, which the build makes: none in {built}")
    with open(os.path.join(HERE, "chromium-bridge.js"), "rb") as f:
        files["/chromium-bridge.js"] = f.read().replace(b"@KMR_VERSION@", project_version().encode())
    script = b'<script src="main.js"></script>'
    if script not in files["/index.html"]:
        raise RuntimeError("index.html no longer loads main.js as expected")
    files["/index.html"] = files["/index.html"].replace(
        script, b'<script src="chromium-bridge.js"></script>\n  ' + script)
    return files


TYPES = {".html": "text/html", ".css": "text/css", ".js": "text/javascript", ".png": "image/png"}


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.server.files.get(self.path.split("?")[0])
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", TYPES[os.path.splitext(self.path)[1]])
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def page_server(program):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
    server.files = page_files(program)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/index.html"
    finally:
        server.shutdown()
        server.server_close()


# --- the two programs -----------------------------------------------------------

class Subject:
    """One program: `command(workdir)` and its environment."""

    def __init__(self, name, command, env):
        self.name, self.command, self.env = name, command, env


def kalimora(program, env, name="kalimora"):
    return Subject(name, lambda workdir: [program], env)


def reduced_motion_env(env, folder):
    """env with its own GTK settings in `folder`: animations off, as the
    desktop's reduce-animation setting leaves them."""
    turn_animations_off(folder)
    return dict(env, XDG_CONFIG_HOME=folder)


def chromium(url, env):
    def command(workdir):
        return ["chromium", f"--app={url}", f"--window-size={WINDOW[0]},{WINDOW[1]}",
                f"--window-position={AREA[0]},{AREA[1]}", f"--user-data-dir={workdir}",
                "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--autoplay-policy=no-user-gesture-required"]
    return Subject("chromium", command, env)


# --- one run --------------------------------------------------------------------

def xdotool(display, *args):
    subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display),
                   capture_output=True, timeout=10, check=True)


def geometry(display, window):
    out = subprocess.run(["xwininfo", "-display", display, "-id", window],
                         capture_output=True, text=True).stdout
    fields = dict(line.strip().split(": ", 1) for line in out.splitlines() if ": " in line)
    return tuple(int(fields[k]) for k in
                 ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def end_tree(root):
    pids = measure.tree(root)
    procs.end_pid(root)
    for pid in pids[1:]:
        procs.end_pid(pid, grace=1)


def run_once(subject, display, server, screen, recorder, seconds):
    figures = {}
    # The last run's window can outlive its processes for a moment; a start
    # timed against it would be over before it began.
    if screen.wait_for_colour(PAGE_BACKGROUND, AREA, FIRST_PAINT_PIXELS, 10, shown=False) is None:
        raise RuntimeError("the last run's window is still on the screen")
    workdir = tempfile.mkdtemp(prefix=f"kmr-bench-{subject.name}-")
    try:
        started = time.monotonic()
        proc = subprocess.Popen(subject.command(workdir), env=subject.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            painted = screen.wait_for_colour(PAGE_BACKGROUND, AREA, FIRST_PAINT_PIXELS, 60)
            if painted is None:
                raise RuntimeError(f"{subject.name}: the page never showed")
            figures["start-up s"] = painted - started
            time.sleep(REST)
            figures["memory MiB"] = measure.pss_kib(measure.tree(proc.pid)) / 1024
            figures["CPU idle %"], figures["X server idle %"] = measure.cpu_shares(
                (proc.pid, server), seconds)

            windows = procs.wait_until(lambda: x11.windows_of(display, proc.pid), 10)
            if not windows:
                raise RuntimeError(f"{subject.name}: no window with its process id")
            window = windows[0]
            xdotool(display, "windowminimize", "--sync", window)
            time.sleep(2)
            figures["CPU minimised %"], figures["X server minimised %"] = measure.cpu_shares(
                (proc.pid, server), seconds)
            xdotool(display, "windowactivate", "--sync", window)
            time.sleep(3)

            x, y, width, height = geometry(display, window)
            pressed = time.monotonic()
            xdotool(display, "mousemove", "--sync", str(x + PLAY_FROM_BOTTOM_LEFT[0]),
                    str(y + height - PLAY_FROM_BOTTOM_LEFT[1]), "click", "1")
            if not recorder.wait_for_sound(pressed, 20):
                raise RuntimeError(f"{subject.name}: no sound after pressing play")
            xdotool(display, "mousemove", "0", "0")
            time.sleep(3)
            figures["CPU playing %"], figures["X server playing %"] = measure.cpu_shares(
                (proc.pid, server), seconds)
        finally:
            end_tree(proc.pid)
            proc.wait()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return figures


# --- report ---------------------------------------------------------------------

def compare(results, ours_name, anchor_name, bars):
    """Prints the medians of two subjects, their ratios and the bars met;
    returns whether every bar was met."""
    ours_all, anchor_all = results[ours_name], results[anchor_name]
    print(f"  {'metric':20s} {ours_name:>10s} {anchor_name:>10s} {'ratio':>7s}  bar")
    passed = True
    metrics = [m for m in ours_all[0] if m not in bars] + list(bars)
    for metric in metrics:
        ours = statistics.median(f[metric] for f in ours_all)
        anchor = statistics.median(f[metric] for f in anchor_all)
        ratio = ours / anchor if anchor else float("inf")
        line = f"  {metric:20s} {ours:10.2f} {anchor:10.2f} {ratio:7.2f}  "
        if metric in bars:
            ok = ratio <= bars[metric]
            passed &= ok
            line += f"{'ratio <= ' + str(bars[metric]):14s} {'pass' if ok else 'MISS'}"
        elif metric in UNBARRED:
            line += f"(no bar here: {UNBARRED[metric]})"
        elif metric.startswith("X server"):
            line += "(X server's work for the program; no bar)"
        else:
            line += "(no bar)"
        print(line)
    return passed


def report(results, runs, seconds):
    print(f"\nper run ({seconds:g} s per CPU figure; CPU in % of one core):")
    for name, rows in results.items():
        for i, figures in enumerate(rows, 1):
            print(f"  {name:9s} run {i}: " + "  ".join(f"{k} {v:.2f}" for k, v in figures.items()))
    print(f"\nmedians of {runs} runs, the player against Chromium:")
    passed = compare(results, "kalimora", "chromium", BARS)
    print(f"\nmedians of the same {runs} runs, the player with the desktop's reduced motion "
          "against itself without:")
    passed &= compare(results, "reduced", "kalimora", REDUCED_BARS)
    return passed


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("runs", type=int)
    parser.add_argument("seconds", type=float)
    args = parser.parse_args()

    busy = [p for p in (8020, 9001) if listening(p)]
    if busy:
        sys.exit(f"app.sh: port(s) {busy} in use; the demo station needs them (stop `make run` "
                 "or the end-to-end tests first)")

    with contextlib.ExitStack() as stack:
        xvfb = stack.enter_context(Xvfb(f"{SCREEN[0]}x{SCREEN[1]}x24"))
        display = xvfb.display
        stack.enter_context(Openbox(display))
        sound = stack.enter_context(pulse.PulseServer())
        recorder = stack.enter_context(pulse.Recorder(sound))
        stack.enter_context(station.DemoStation(programme="demo", stream_port=8020, feed_port=9001))
        url = stack.enter_context(page_server(args.program))
        session = stack.enter_context(ProgramSession(display, args.program, sound.env))
        settings = stack.enter_context(tempfile.TemporaryDirectory(prefix="kmr-bench-settings-"))
        screen = measure.Screen(display)
        stack.callback(screen.close)

        subjects = [kalimora(args.program, session.env), chromium(url, session.env),
                    kalimora(args.program, reduced_motion_env(session.env, settings), "reduced")]
        results = {s.name: [] for s in subjects}
        for run in range(args.runs):
            # Each run starts with the next subject.
            order = subjects[run % len(subjects):] + subjects[:run % len(subjects)]
            for subject in order:
                figures = run_once(subject, display, xvfb.proc.pid, screen, recorder, args.seconds)
                results[subject.name].append(figures)
                print(f"run {run + 1} {subject.name}: " +
                      "  ".join(f"{k} {v:.2f}" for k, v in figures.items()), flush=True)
        passed = report(results, args.runs, args.seconds)
    print("\nall bars met" if passed else "\nsome bars missed")
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
