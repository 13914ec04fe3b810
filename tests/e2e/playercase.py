"""Base of the end-to-end tests: the real program, driven through
WebKitWebDriver like a user's clicks, on a private desktop (Xvfb, openbox, a
session bus with the tray watcher), playing into a private PulseAudio null
sink whose monitor is recorded, from the demo station on the page's own
station ports (stream 8020, feed 9001: compiled into the page's script).

Desktop, sound server, recorder and station are shared by the tests of one
class; each test starts its own program."""

import math
import os
import socket
import subprocess
import time
import unittest

from selenium.webdriver.common.by import By

from kmrdesktop import x11
from kmrdesktop.player import ProgramSession, turn_animations_off
from kmrdesktop.xserver import Openbox, Xvfb
from kmrtest import procs, pulse, station, tone

PROGRAM = os.environ.get("KMR_PROGRAM", "")
# What WebKitWebDriver starts: the program with "--automation".
LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "automation-launcher.sh")
START_LINE = "[KMR] Kalimora Player started"
STREAM_PORT, FEED_PORT = 8020, 9001
STREAM_URL = f"http://127.0.0.1:{STREAM_PORT}/stream"

TONE_HZ = 440
FULL_LEVEL = station.DemoStation.TONE_AMPLITUDE / math.sqrt(2)  # RMS at volume 100
MAX_DROP_OUT = 0.25  # seconds: the longest gap a loaded machine may cause

# What the page shows, read in one script call.
PAGE_STATE = """
const byId = id => document.getElementById(id);
const status = byId("stream-status");
const bar = document.querySelector("#eq-bars .eq-bar");
return {
  status: status.querySelector(".status-text").textContent,
  statusClasses: [...status.classList].filter(c => ["live", "ready", "offline", "reconnecting"].includes(c)),
  playing: byId("btn-playstop").classList.contains("playing"),
  buttonTitle: byId("btn-playstop").title,
  stopShape: byId("icon-playstop").querySelector("rect") !== null,
  eqPaused: byId("eq-bars").classList.contains("paused"),
  eqPlayState: getComputedStyle(bar).animationPlayState,
  eqTransform: getComputedStyle(bar).transform,
  volume: byId("volume-value").textContent,
  muted: byId("btn-mute").classList.contains("muted"),
  miniMuted: byId("mini-mute").classList.contains("muted"),
  artist: byId("np-artist").textContent,
  title: byId("np-title").textContent,
  next: byId("np-next-track").textContent,
  stars: byId("np-rating").textContent,
  segment: byId("segment-name").textContent,
  miniTrack: byId("mini-track").textContent,
  fullDisplay: getComputedStyle(byId("app-full")).display,
  miniDisplay: getComputedStyle(byId("app-mini")).display,
};
"""


def port_in_use(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def require_free_station_ports():
    busy = [p for p in (STREAM_PORT, FEED_PORT) if port_in_use(p)]
    if busy:
        raise RuntimeError(f"port(s) {busy} already in use on 127.0.0.1: the page's station "
                           "ports must be free for the end-to-end tests (is `make run` open?)")


class PlayerCase(unittest.TestCase):
    """Per class: desktop, sound server (with `pulse_modules`) and recorder,
    and unless `with_station` is false the demo station's tone programme on
    the page's ports, with a feed that changes track every `track_seconds`."""

    with_station = True
    track_seconds = 30
    pulse_modules = ()  # further modules of the sound server
    screen = "1280x800x24"  # Xvfb's screen: width x height x depth
    scale = 1  # GDK_SCALE of the program
    programme = "tone"  # the station's (see scripts/demo-station.sh)
    station_stream_port = STREAM_PORT  # another when something stands in front of the station
    recorder_rate = tone.RATE

    @classmethod
    def setUpClass(cls):
        if not os.access(PROGRAM, os.X_OK):
            raise RuntimeError(f"KMR_PROGRAM is not an executable: {PROGRAM!r}")
        require_free_station_ports()
        os.environ["KMR_E2E_PROGRAM"] = PROGRAM  # for the launcher
        cls.display = cls.enterClassContext(Xvfb(cls.screen)).display
        cls.enterClassContext(Openbox(cls.display))
        cls.pulse = cls.enterClassContext(pulse.PulseServer(cls.pulse_modules))
        cls.recorder = cls.enterClassContext(pulse.Recorder(cls.pulse, cls.recorder_rate))
        cls.station = None
        if cls.with_station:
            cls.station = cls.enterClassContext(station.DemoStation(
                programme=cls.programme, tone_hz=TONE_HZ, track_seconds=cls.track_seconds,
                stream_port=cls.station_stream_port, feed_port=FEED_PORT))

    # --- the program --------------------------------------------------------

    def start_player(self, sound=None, animations=True):
        """A new ProgramSession with the program started through WebDriver,
        its page loaded and its start line written; returns the session.
        `self.drive` is its DriverSession, `self.driver` the client. `sound`
        is its audio environment: the class's sound server unless given.
        Without `animations`, the desktop's GTK setting turns them off."""
        session = self.enterContext(ProgramSession(self.display, LAUNCHER, sound or self.pulse.env))
        if self.scale != 1:
            session.env["GDK_SCALE"] = str(self.scale)
        if not animations:
            turn_animations_off(session.env["XDG_CONFIG_HOME"])
        self.use(session.drive())
        run = self.drive.run
        self.assertTrue(procs.wait_until(lambda: START_LINE in run.stdout(), 20),
                        f"no start line (status {run.read('status')!r}):\nstdout: {run.stdout()}\n"
                        f"stderr: {run.stderr()}\ndriver: {(run.read('driver.log') or '')[-2000:]}")
        self.wait_page(lambda s: s["status"] != "CONNECTING...", "the start-up status check")
        return session

    def use(self, drive):
        """Points the helpers below at the program of `drive`."""
        self.drive, self.driver = drive, drive.driver

    def output(self):
        return ("\nstdout:\n" + self.drive.run.stdout() + "\nstderr:\n" + self.drive.run.stderr())

    def page(self):
        return self.driver.execute_script(PAGE_STATE)

    def wait_page(self, accept, what, timeout=15):
        """Waits until accept(page state) holds; returns that state."""
        def accepted():
            state = self.page()
            return state if accept(state) else None
        state = procs.wait_until(accepted, timeout, 0.1)
        if not state:
            self.fail(f"{what}: not seen within {timeout}s; page shows {self.page()}" + self.output())
        return state

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def click_in_page(self, element_id):
        """A click the page dispatches itself once this call has returned:
        for a press after which the page is not drawn any more (minimising,
        closing), where a WebDriver click would wait for the next frame."""
        self.driver.execute_script(
            "setTimeout(() => document.getElementById(arguments[0]).click(), 0);", element_id)

    def set_slider(self, value):
        """Moves the volume slider as a drag step does: value, then input."""
        self.driver.execute_script(
            """const slider = document.getElementById("volume-slider");
               slider.value = String(arguments[0]);
               slider.dispatchEvent(new Event("input", {bubbles: true}));""", value)

    def window(self):
        """The X window of the program."""
        pid = self.drive.run.pid()
        windows = procs.wait_until(lambda: x11.windows_of(self.display, pid), 10)
        self.assertTrue(windows, "the program has no managed window")
        return windows[0]

    def window_geometry(self, window):
        """(x, y, width, height) of the window on the screen."""
        return x11.geometry(self.display, window)

    def window_size(self, window):
        return x11.size(self.display, window)

    def net_wm_state(self, window):
        return subprocess.run(["xprop", "-display", self.display, "-id", window, "_NET_WM_STATE"],
                              capture_output=True, text=True).stdout

    def screenshot(self, name):
        """Saves the window's area of the screen, as the user sees it, to
        KMR_E2E_SCREENSHOTS/name when that directory is given."""
        directory = os.environ.get("KMR_E2E_SCREENSHOTS")
        if not directory:
            return
        os.makedirs(directory, exist_ok=True)
        x, y, width, height = self.window_geometry(self.window())
        subprocess.run(["import", "-display", self.display, "-window", "root",
                        "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                        os.path.join(directory, name)], check=True, timeout=30)

    # --- what is heard ------------------------------------------------------

    def wait_level(self, after, volume, timeout=15):
        """Waits for half a second recorded after `after` that carries the
        tone at the level of `volume` (0 to 100), or for 0 is silent
        throughout; returns the steady level."""
        expected = volume / 100 * FULL_LEVEL
        level, found = tone.wait_heard(self.recorder, after, expected, TONE_HZ, timeout)
        if level is None:
            self.fail(f"expected volume {volume} (RMS {expected:.4f}) within {timeout}s; "
                      f"last window: {found}" + self.output())
        return level

    def assertStopsPromptly(self, sent):
        """The sound is gone soon after the press at `sent`, for good."""
        self.assertIsNone(tone.still_sounding(self.recorder, sent), self.output())

    def assertHeardFor(self, volume, seconds):
        """The tone stays at the level of volume for `seconds` from now. A
        loaded machine can cost the sound device a short drop-out now and
        then (which a listener barely hears); the sound stopping, gaps that
        add up to a tenth of the time, or a recording that holds less than
        nine tenths of the time (nothing to judge), fail."""
        start = time.monotonic()
        procs.wait_until(lambda: self.recorder.now() >= start + seconds, seconds + 5)
        samples = self.recorder.samples(start, start + seconds)
        self.assertGreaterEqual(len(samples), 0.9 * seconds * tone.RATE,
                                f"only {len(samples) / tone.RATE:.2f} s of {seconds} s recorded"
                                + self.output())
        heard = [tone.rms(b) > 0.5 * volume / 100 * FULL_LEVEL for b in tone.blocks(samples, tone.BLOCK)]
        longest_gap = gap = 0
        for block_heard in heard:
            gap = 0 if block_heard else gap + 1
            longest_gap = max(longest_gap, gap)
        self.assertLessEqual(longest_gap * tone.BLOCK / tone.RATE, MAX_DROP_OUT,
                             f"the sound dropped within {seconds}s" + self.output())
        self.assertGreaterEqual(sum(heard), 0.9 * len(heard),
                                f"the sound kept dropping within {seconds}s" + self.output())

    def play(self, volume=30):
        """Presses play and waits for the tone at volume; returns the time of
        the press."""
        pressed = time.monotonic()
        self.click("btn-playstop")
        self.wait_page(lambda s: s["playing"], "the stop icon after play")
        self.wait_level(pressed, volume)
        return pressed
