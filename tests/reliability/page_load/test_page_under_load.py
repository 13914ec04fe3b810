"""The page under load in the real program (on a private Xvfb display,
driven through WebDriver, playing the demo station's stream into a private
PulseAudio null sink): a thousand rapid presses of play/stop and a thousand
volume slider steps while the now-playing feed answers slowly, too slowly,
with errors, garbage, truncated or odd JSON, or not at all. Afterwards no
promise rejection went unhandled and no error reached the window, the
controls show what the last press and the last slider step asked for, the
sound follows them (silence while stopped, the next play heard as soon as a
play on its own would be), and the program still answers at once.

The page's station ports are compiled in: the stream is served on 8020 and
the feed of this test on 9001, so no other test on those ports may run
alongside (ctest lock "station_ports")."""

import http.server
import json
import math
import os
import random
import re
import socket
import threading
import time
import unittest

from kmrdesktop.player import ProgramSession
from kmrdesktop.xserver import Xvfb
from kmrtest import procs, pulse, station, tone

PROGRAM = os.environ.get("KMR_PROGRAM", "")
START_LINE = "[KMR] Kalimora Player started\n"
STREAM_PORT, FEED_PORT = 8020, 9001
PRESSES = int(os.environ.get("KMR_PAGE_LOAD_PRESSES", "1000"))
STEPS = int(os.environ.get("KMR_PAGE_LOAD_STEPS", "1000"))
LOAD_SECONDS = float(os.environ.get("KMR_PAGE_LOAD_SECONDS", "120"))
BATCHES = 50
FEED_LIMIT = 8.0  # seconds the page waits for a feed answer
# Seconds within which an idle program answers a script and a command: two
# WebDriver round trips, 0.01 s on a quiet machine, and a margin for a loaded
# 2-core one.
PROMPT = 0.5
TONE_HZ = 440
HEARD_VOLUME = 60  # the slider's value for the last play
# Seconds from the last press of play to its tone at the sink: one play's
# time to sound on the demo station (about 0.45 s on a quiet machine, up to
# 1.75 s seen on a 2-core machine loaded four times over), the press's
# WebDriver round trip, and a margin. A player still working through the
# presses of the load takes tens of seconds.
PLAY_HEARD_WITHIN = 1.75 + 0.5 + 0.75
CRASH_SIGNS = re.compile(r"Segmentation fault|Aborted|core dumped|terminate called|"
                         r"AddressSanitizer|runtime error:|CRITICAL|Bail out|"
                         r"web process (crashed|terminated)", re.IGNORECASE)

# Counts what reaches the window unhandled. Installed as soon as the session
# is up; a probe of each kind then shows that the counting works.
INSTALL_COUNTERS = """
if (!window.__kmrUnhandled) {
  window.__kmrUnhandled = {rejections: [], errors: []};
  window.addEventListener("unhandledrejection", (e) => {
    const r = e.reason;
    window.__kmrUnhandled.rejections.push(String(r && r.message || r));
  });
  window.addEventListener("error", (e) => {
    window.__kmrUnhandled.errors.push(String(e.message || e.type));
  });
}
return true;
"""
COUNTED = "return window.__kmrUnhandled;"

# One batch: presses of the play/stop button through its click handler and
# slider steps as a drag makes them (value, then an input event), in the
# order and with the pauses (ms, 0 = none) of the plan, plus one extra run
# of the page's own feed poll so that the feed's faults arrive more often
# than once per poll interval.
BATCH = """
const [plan, done] = arguments;
const button = document.getElementById("btn-playstop");
const slider = document.getElementById("volume-slider");
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
fetchNowPlaying();
(async () => {
  for (const [kind, value, wait] of plan) {
    if (kind === "press") {
      button.click();
    } else {
      slider.value = String(value);
      slider.dispatchEvent(new Event("input", {bubbles: true}));
    }
    if (wait) await pause(wait);
  }
})().then(() => done(true), (e) => done(String(e)));
"""

UI_STATE = """
const byId = (id) => document.getElementById(id);
const status = byId("stream-status");
return {
  isPlaying: isPlaying,
  playingClass: byId("btn-playstop").classList.contains("playing"),
  title: byId("btn-playstop").title,
  stopShape: byId("icon-playstop").querySelector("rect") !== null,
  playShape: byId("icon-playstop").querySelector("polygon") !== null,
  eqPaused: byId("eq-bars").classList.contains("paused"),
  status: status.querySelector(".status-text").textContent,
  statusClasses: [...status.classList].filter((c) => ["live", "ready", "offline"].includes(c)),
  volumeText: byId("volume-value").textContent,
  sliderValue: byId("volume-slider").value,
  fillWidth: byId("volume-fill").style.width,
  artist: byId("np-artist").textContent,
};
"""


def good_document(artist="Lumen Drift"):
    return {"artist": artist, "title": "Harbour Lights", "next_artist": "Ossa Vale",
            "next_title": "Paper Moons", "rating": 7, "segment": "Deep Cuts"}


class MisbehavingFeed(http.server.BaseHTTPRequestHandler):
    """The feed on 9001. While `cycling`, each request gets the next kind of
    answer of KINDS; otherwise a good document with `artist`. `served`
    counts the answers begun of each kind."""

    KINDS = ["good", "slow", "error", "too slow", "garbage", "truncated", "good",
             "trickle", "null", "reset", "empty", "html", "not found", "array"]
    cycling = False
    artist = "Lumen Drift"
    turn = 0
    served = {}
    lock = threading.Lock()

    def do_GET(self):
        cls = MisbehavingFeed
        with cls.lock:
            kind = cls.KINDS[cls.turn % len(cls.KINDS)] if cls.cycling else "good"
            cls.turn += cls.cycling
            cls.served[kind] = cls.served.get(kind, 0) + 1
        try:
            self.answer(kind)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the page gave up waiting

    def answer(self, kind):
        document = json.dumps(good_document(MisbehavingFeed.artist)).encode()
        if kind == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            self.close_connection = True
            return
        if kind in ("slow", "too slow"):
            time.sleep(3 if kind == "slow" else FEED_LIMIT + 2)
        status, body = {
            "error": (500, b"Internal Server Error"),
            "not found": (404, b"no such feed"),
            "garbage": (200, bytes(random.Random(self.path).randrange(256) for _ in range(300))),
            "truncated": (200, document[: len(document) // 2]),
            "null": (200, b"null"),
            "array": (200, b"[1, 2, 3]"),
            "empty": (200, b""),
            "html": (200, b"<html><body>Bad Gateway</body></html>"),
        }.get(kind, (200, document))
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if kind == "trickle":
            # The headers at once, the body a byte a second: past the limit.
            for byte in body[: int(FEED_LIMIT) + 3]:
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(1)
            return
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def port_in_use(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def read_or_empty(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def plan_batches(seed):
    """PRESSES presses and STEPS slider steps (a random walk over 0..100 with
    jumps to the ends), shuffled together and cut into BATCHES batches; each
    action is followed by no pause or a short one."""
    rng = random.Random(seed)
    value, steps = 30, []
    for _ in range(STEPS):
        value = rng.choice([0, 100]) if rng.random() < 0.05 else min(100, max(0, value + rng.randint(-7, 7)))
        steps.append(value)
    actions = [("press", 0)] * PRESSES + [("step", v) for v in steps]
    order = list(range(len(actions)))
    rng.shuffle(order)
    # The steps keep their order, so the last step sent is the walk's end.
    step_values = iter(steps)
    plan = []
    for i in order:
        kind = actions[i][0]
        plan.append([kind, next(step_values) if kind == "step" else 0, rng.choice([0, 0, 0, 1, 5, 20])])
    size = -(-len(plan) // BATCHES)
    return [plan[i:i + size] for i in range(0, len(plan), size)], steps[-1]


class PageUnderLoadTest(unittest.TestCase):
    def setUp(self):
        if not os.access(PROGRAM, os.X_OK):
            raise RuntimeError(f"KMR_PROGRAM is not an executable: {PROGRAM!r}")
        busy = [p for p in (STREAM_PORT, FEED_PORT) if port_in_use(p)]
        if busy:
            raise RuntimeError(f"port(s) {busy} already in use on 127.0.0.1: the page's station "
                               "ports must be free for this test (is `make run` open?)")
        MisbehavingFeed.served = {}
        feed = http.server.ThreadingHTTPServer(("127.0.0.1", FEED_PORT), MisbehavingFeed)
        threading.Thread(target=feed.serve_forever, daemon=True).start()
        self.addCleanup(feed.server_close)
        self.addCleanup(feed.shutdown)
        self.addCleanup(setattr, MisbehavingFeed, "cycling", False)
        display = self.enterContext(Xvfb()).display
        self.pulse = self.enterContext(pulse.PulseServer())
        self.recorder = self.enterContext(pulse.Recorder(self.pulse, tone.RATE))
        # The station's own feed goes to a free port; the page reads ours.
        self.enterContext(station.DemoStation(programme="tone", tone_hz=TONE_HZ, stream_port=STREAM_PORT))
        session = self.enterContext(ProgramSession(display, PROGRAM, self.pulse.env))
        try:
            self.drive = session.drive()
        except Exception as error:
            raise RuntimeError("no WebDriver session on the program:" + "".join(
                f"\n{name}:\n" + read_or_empty(os.path.join(session.dir, name))
                for name in ("driver.log", "stdout", "stderr"))) from error
        self.driver = self.drive.driver
        self.driver.set_script_timeout(60)
        self.driver.execute_script(INSTALL_COUNTERS)
        self.assertTrue(procs.wait_until(lambda: START_LINE in self.drive.run.stdout(), 20),
                        "no start line" + self.output())
        self.wait_ui(lambda s: s["status"] != "CONNECTING...", "the start-up status check")

    def output(self):
        return "\nstdout:\n" + self.drive.run.stdout() + "\nstderr:\n" + self.drive.run.stderr()

    def ui(self):
        return self.driver.execute_script(UI_STATE)

    def wait_ui(self, accept, what, timeout=15):
        state = procs.wait_until(lambda: (lambda s: s if accept(s) else None)(self.ui()), timeout, 0.1)
        if not state:
            self.fail(f"{what}: not seen within {timeout}s; the page shows {self.ui()}" + self.output())
        return state

    def held_state(self):
        """The page's state if it stays the same for a second, else None."""
        before = self.ui()
        time.sleep(1)
        return before if self.ui() == before else None

    def assertUiMatches(self, state):
        """The play/stop button, the bars and the status say what isPlaying
        says; the volume display says what the slider holds."""
        playing = state["isPlaying"]
        shown = {k: state[k] for k in ("playingClass", "title", "stopShape", "playShape", "eqPaused")}
        self.assertEqual(shown, {"playingClass": playing, "title": "Stop" if playing else "Play",
                                 "stopShape": playing, "playShape": not playing,
                                 "eqPaused": not playing}, state)
        if playing:
            self.assertEqual((state["status"], state["statusClasses"]), ("LIVE", ["live"]), state)
        else:
            self.assertIn((state["status"], state["statusClasses"]),
                          [("READY", ["ready"]), ("OFFLINE", ["offline"])], state)
        self.assertEqual(state["volumeText"], state["sliderValue"], state)
        self.assertEqual(state["fillWidth"], state["sliderValue"] + "%", state)

    def press(self):
        self.driver.execute_script('document.getElementById("btn-playstop").click();')

    def step(self, value):
        self.driver.execute_script(
            """const slider = document.getElementById("volume-slider");
               slider.value = String(arguments[0]);
               slider.dispatchEvent(new Event("input", {bubbles: true}));""", value)

    def test_presses_and_slider_steps_while_the_feed_misbehaves(self):
        # The counters count: one probe of each kind, taken off afterwards.
        self.driver.execute_script('Promise.reject(new Error("probe rejection"));'
                                   'setTimeout(() => { throw new Error("probe error"); }, 0);')
        probed = procs.wait_until(lambda: (lambda c: c if c["rejections"] and c["errors"] else None)(
            self.driver.execute_script(COUNTED)), 5, 0.1)
        self.assertTrue(probed, "the unhandledrejection/error listeners saw no probe")
        self.assertEqual(probed, {"rejections": ["probe rejection"], "errors": [probed["errors"][0]]})
        self.driver.execute_script("window.__kmrUnhandled.rejections = []; window.__kmrUnhandled.errors = [];")

        batches, last_step = plan_batches(seed=6)
        started = time.monotonic()
        MisbehavingFeed.cycling = True
        for n, batch in enumerate(batches):
            self.assertIs(self.driver.execute_async_script(BATCH, batch), True, f"batch {n}")
            # The batches spread over the load period, the feed's faults
            # arriving all along.
            pause = started + LOAD_SECONDS * (n + 1) / len(batches) - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        # The slowest feed answers run out before the feed turns good again.
        time.sleep(FEED_LIMIT + 4)
        MisbehavingFeed.cycling = False
        load_seconds = time.monotonic() - started

        # Every press has had its answer: the state holds still.
        settled = procs.wait_until(self.held_state, 20, 0)
        self.assertTrue(settled, "the page state did not settle after the load")
        self.assertUiMatches(settled)
        self.assertEqual(settled["volumeText"], str(last_step), settled)

        # The last presses and step are shown as asked, and the stream plays
        # at once, at the slider's volume.
        quiet_from = time.monotonic()
        if settled["isPlaying"]:
            self.press()
            self.wait_ui(lambda s: not s["isPlaying"] and s["status"] == "READY", "stop after the load")
        self.assertIsNone(tone.still_sounding(self.recorder, quiet_from),
                          "sound while the page shows stopped" + self.output())
        self.step(HEARD_VOLUME)
        pressed = time.monotonic()
        self.press()
        state = self.wait_ui(lambda s: s["isPlaying"] and s["status"] == "LIVE", "play after the load")
        self.assertUiMatches(state)
        first = self.recorder.wait_for_sound(pressed, 30)
        self.assertIsNotNone(first, "the last play is not heard" + self.output())
        self.assertLess(first - pressed, PLAY_HEARD_WITHIN, "the last play is heard late" + self.output())
        expected = HEARD_VOLUME / 100 * station.DemoStation.TONE_AMPLITUDE / math.sqrt(2)
        level, found = tone.wait_heard(self.recorder, first, expected, TONE_HZ, 5)
        self.assertIsNotNone(level, f"the last play is not heard at volume {HEARD_VOLUME}: {found}"
                             + self.output())
        self.step(37)
        self.press()
        state = self.wait_ui(lambda s: not s["isPlaying"] and s["status"] == "READY", "the last stop")
        self.assertUiMatches(state)
        self.assertEqual(state["volumeText"], "37")

        # The poll still runs and shows a good document once there is one.
        MisbehavingFeed.artist = "Tarn Echo"
        self.wait_ui(lambda s: s["artist"] == "Tarn Echo", "a good feed document after the faults", 25)

        # Nothing went unhandled, and the program answers at once.
        self.assertEqual(self.driver.execute_script(COUNTED), {"rejections": [], "errors": []})
        asked = time.monotonic()
        self.assertEqual(self.driver.execute_script("return 6 * 7;"), 42)
        version = self.drive.invoke("get_version")
        answered = time.monotonic() - asked
        self.assertEqual(version[0], "ok", version)
        self.assertRegex(version[1], r"^\d+\.\d+\.\d+")
        self.assertLess(answered, PROMPT, "the program answered slowly after the load")

        pid = self.drive.run.pid()
        self.assertIsNone(self.drive.run.read("status"), "the program ended" + self.output())
        self.assertTrue(pid and os.path.exists(f"/proc/{pid}"), "the program is gone")
        self.assertIsNone(CRASH_SIGNS.search(self.drive.run.stdout() + self.drive.run.stderr()),
                          self.output())

        served = dict(sorted(MisbehavingFeed.served.items()))
        faults = sum(n for kind, n in served.items() if kind != "good")
        self.assertEqual(set(served), set(MisbehavingFeed.KINDS), "not every kind of answer was given")
        print(f"\n{PRESSES} presses, {STEPS} slider steps in {len(batches)} batches; "
              f"feed answers {served} ({faults} faulty); 0 unhandled rejections, 0 window errors; "
              f"load {load_seconds:.0f}s; the last play heard {first - pressed:.2f}s after its press; "
              f"answered in {answered:.2f}s after the load")


if __name__ == "__main__":
    unittest.main(verbosity=2)
