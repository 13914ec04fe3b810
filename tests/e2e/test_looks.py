"""The look of the real program's window, frozen: every animation is paused
at fixed points of its time, and the window's pixels in both display modes,
stopped and playing, are compared with reference pictures, on a screen at
scale 1 and at scale 2. Performance work must leave what a person sees as it
is, to the pixel. The desktop's reduce-animation setting is honoured: with it
on, the window stands still at the look its animations rest at.

KMR_UPDATE_LOOKS=1 writes the references anew (only for an intended change
of the look)."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

from selenium.common.exceptions import ElementNotInteractableException, MoveTargetOutOfBoundsException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from kmrtest import procs
from playercase import PlayerCase

LOOKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "looks")
UPDATE = os.environ.get("KMR_UPDATE_LOOKS") == "1"
# Seconds into each running animation; finite ones (the entrance fades) are
# shown finished.
TIMES = (0.25, 0.7)
# A pixel differs when a channel is off by more than FUZZ. A rounded
# corner's rim blends with what is behind the window and is left out below.
# Over eleven runs at scale 1 and five at scale 2 no pixel of a frozen
# frame differed beyond the fuzz from its reference; the resting window
# drawn with its animations held at their start and drawn without them
# differs in 4. Erasing the smallest element, the volume value, changes 54,
# and two frozen times of the stopped window 324: MOST_DIFFERING sits
# between those.
FUZZ = "6%"
MOST_DIFFERING = 10
# The mean error over the whole window (ImageMagick's MAE, 0 to 1) catches
# what no pixel shows beyond the fuzz: the full player brightened by 0.5 %
# gives 0.000022 (by 1 %, 0.00011), tinted 1 % towards cyan 0.0051, the logo
# drawn from its large file instead of the copy made for its box 0.00013,
# and none of them moves a pixel beyond the fuzz. Over the same runs the
# frames differed from their references by less than 0.0000005, and the
# resting window held and unheld by 0.000003: the bound sits a little above.
MOST_MEAN_ERROR = 0.00001

FREEZE = """
const at = arguments[0] * 1000;
document.activeElement && document.activeElement.blur();
for (const animation of document.getAnimations()) {
  if (animation.effect.getComputedTiming().iterations === Infinity) {
    animation.pause();
    animation.currentTime = at;
  } else {
    animation.finish();
  }
}
"""

PREFERS_REDUCED_MOTION = 'return matchMedia("(prefers-reduced-motion: reduce)").matches;'

# The names of the CSS animations that run now and repeat for ever.
RUNNING_LOOPS = """
return [...new Set(document.getAnimations()
  .filter(a => a instanceof CSSAnimation && a.effect.getComputedTiming().iterations === Infinity)
  .map(a => a.animationName))];
"""
LOOPS = {"wave", "eq1", "eq2", "eq3", "pulse-dot", "repaint-whole"}

# From now on, keeps every animation and transition the page runs: those
# running now and each one that starts later.
WATCH = """
const seen = new Set();
const gather = () => { for (const a of document.getAnimations()) seen.add(a); };
window.__kmrGather = () => { gather(); return [...seen].map(a => a.animationName || a.transitionProperty); };
window.__kmrSeenKinds = () => [...seen].map(a => a.constructor.name);
gather();
for (const type of ["animationstart", "transitionrun"]) {
  document.addEventListener(type, gather, true);
}
"""

# What the decorative elements show now, and the animation each region
# would enter with.
MOTION_STATE = """
const style = sel => [...document.querySelectorAll(sel)].map(e => getComputedStyle(e));
return {
  eq: style("#eq-bars .eq-bar").map(s => [s.transform, s.opacity]),
  wave: style(".np-waveform .wave-bar").map(s => s.transform),
  dot: style("#stream-status .status-dot").map(s => s.opacity),
  entrances: style(".logo-area, .now-playing-bar, .controls-bar").map(s => s.animationName),
};
"""

# Resolves once the page has painted twice since the freeze and its images
# and fonts are ready.
PAINTED = """
const done = arguments[0];
Promise.all([document.fonts.ready,
             ...[...document.images].map(i => i.decode().catch(() => null))])
  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(null))));
"""


class LooksCase(PlayerCase):
    """Frozen frames of the program's window, captured and compared."""
    track_seconds = 3600  # the same track on show throughout

    def setUp(self):
        self.shots = tempfile.mkdtemp(prefix="kmr-looks-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.shots])

    def rest_pointer_left_of(self, element_id):
        """Leaves the pointer on the text 150 px left of a control, where
        nothing has a hover look."""
        def moved():
            try:  # not yet while the window is shown again or resized after a mode switch
                element = self.driver.find_element(By.ID, element_id)
                ActionChains(self.driver).move_to_element_with_offset(element, -150, 0).perform()
                return True
            except (ElementNotInteractableException, MoveTargetOutOfBoundsException):
                return False
        self.assertTrue(procs.wait_until(moved, 10, 0.2), f"the pointer cannot rest on {element_id}")

    def capture(self, name):
        path = os.path.join(self.shots, name)
        subprocess.run(["import", "-display", self.display, "-window", self.window(), path],
                       check=True, timeout=30)
        return path

    def differing_pixels(self, reference, shot):
        """How many pixels differ beyond the fuzz (ImageMagick's AE metric),
        and the window's pixel count. The window's outermost pixels are left
        out: where its corners are rounded they blend with whatever is behind
        the window."""
        inner = []
        for image in (reference, shot):
            inner.append(os.path.join(self.shots, "inner-" + os.path.basename(os.path.dirname(image)) + "-"
                                      + os.path.basename(image)))
            subprocess.run(["convert", image, "-shave", "1x1", inner[-1]], check=True, timeout=60)
        result = subprocess.run(["compare", "-metric", "AE", "-fuzz", FUZZ, *inner, "null:"],
                                capture_output=True, text=True, timeout=60)
        self.assertIn(result.returncode, (0, 1), result.stderr)  # 2: not comparable (sizes differ)
        size = subprocess.run(["identify", "-format", "%w %h", reference],
                              capture_output=True, text=True, check=True).stdout.split()
        return float(result.stderr.split()[0]), int(size[0]) * int(size[1])

    def mean_error(self, reference, shot):
        """The mean absolute error over the whole window, 0 to 1."""
        result = subprocess.run(["compare", "-metric", "MAE", reference, shot, "null:"],
                                capture_output=True, text=True, timeout=60)
        self.assertIn(result.returncode, (0, 1), result.stderr)
        return float(result.stderr.split("(")[1].split(")")[0])

    def assertLooksAlike(self, name, reference, shot):
        differing, pixels = self.differing_pixels(reference, shot)
        mean = self.mean_error(reference, shot)
        # The figures of every frame, for the headroom under the bounds.
        print(f"\n  {name} at scale {self.scale}: {differing:.0f} pixels differ, mean error {mean:.6f}",
              file=sys.stderr, end="")
        self.assertLessEqual(differing, MOST_DIFFERING,
                             f"{name}: {differing:.0f} of {pixels} pixels differ from the reference")
        self.assertLessEqual(mean, MOST_MEAN_ERROR,
                             f"{name}: the window's mean error from the reference is {mean:.6f}")

    def frozen_shot(self, name, at):
        """The window with its running animations held `at` seconds into
        their time and the finite ones finished, once painted."""
        self.driver.execute_script(FREEZE, at)
        self.driver.execute_async_script(PAINTED)
        return self.capture(name)


class Looks(LooksCase):

    def reference(self, name):
        """The compact strip has nothing that moves: one picture of it
        serves for every frame, stopped or playing."""
        if name.startswith("compact-"):
            name = "compact.png"
        suffix = "" if self.scale == 1 else f"@{self.scale}x"
        return os.path.join(LOOKS, name.replace(".png", suffix + ".png"))

    def check_looks(self, mode):
        self.rest_pointer_left_of("mini-expand" if mode.startswith("compact") else "btn-mini")
        for at in TIMES:
            name = f"{mode}-{at:.2f}s.png"
            shot = self.frozen_shot(name, at)
            reference = self.reference(name)
            # A reference shared by several frames is written by the first
            # and checks the others.
            if UPDATE and reference not in self.updated:
                subprocess.run(["cp", shot, reference], check=True)
                self.updated.add(reference)
                continue
            self.assertTrue(os.path.exists(reference), f"no reference {reference}: KMR_UPDATE_LOOKS=1 makes it")
            self.assertLooksAlike(name, reference, shot)

    def test_both_modes_stopped_and_playing_look_as_they_did(self):
        self.updated = set()
        self.start_player()
        # The logo's copies made for each box at this scale, not the large
        # file (whose decoded pixels cost 16 MB), are what is drawn.
        shown = self.driver.execute_script(
            "return [...document.images].map(i => [i.className, i.currentSrc.split('/').pop()]);")
        self.assertEqual(shown, [["logo-img", f"logo-{160 * self.scale}.png"],
                                 ["mini-logo", f"logo-{28 * self.scale}.png"]])
        self.wait_page(lambda s: s["artist"] not in ("", "—"), "the feed's texts")
        self.check_looks("full-stopped")
        self.play(30)
        self.check_looks("full-playing")
        self.click("btn-mini")
        self.wait_page(lambda s: s["miniDisplay"] == "block", "the compact strip")
        self.check_looks("compact-playing")
        self.click("mini-expand")
        self.wait_page(lambda s: s["fullDisplay"] == "flex", "the full player")
        self.click("btn-playstop")
        self.wait_page(lambda s: not s["playing"], "stopped")
        self.click("btn-mini")
        self.wait_page(lambda s: s["miniDisplay"] == "block", "the compact strip")
        self.check_looks("compact-stopped")


class LooksAtScale2(Looks):
    """The same frames on a screen scaled twice (GDK_SCALE=2): the page drawn
    at twice the pixels, images from their larger sources."""
    screen = "2560x1600x24"
    scale = 2


class ReducedMotion(LooksCase):
    """The desktop's reduce-animation setting: GTK's gtk-enable-animations,
    written off in the user's settings.ini of the program's private home,
    which WebKit reports to the page as a preference for reduced motion. The
    equaliser, the waveform, the live dot's pulse and the entrance fade then
    stand still at the look they rest at; transitions run as before. Left
    unset, the window moves as ever."""

    def pixels_moving(self, name):
        """Pixels beyond the fuzz that differ between two captures of the
        window 0.35 s apart."""
        first = self.capture(name + "-a.png")
        time.sleep(0.35)
        second = self.capture(name + "-b.png")
        return self.differing_pixels(first, second)[0]

    def play_live(self):
        self.wait_page(lambda s: s["artist"] not in ("", "—"), "the feed's texts")
        self.play(30)
        self.wait_page(lambda s: s["statusClasses"] == ["live"], "the live status")

    def test_reduced_motion_holds_the_window_still_at_its_resting_look(self):
        # Unset: no preference reaches the page, and the playing window moves.
        session = self.start_player()
        self.assertFalse(self.driver.execute_script(PREFERS_REDUCED_MOTION))
        self.assertEqual(self.driver.execute_script(MOTION_STATE)["entrances"], ["fade-in"] * 3)
        self.play_live()
        self.rest_pointer_left_of("btn-mini")
        self.assertEqual(set(self.driver.execute_script(RUNNING_LOOPS)), LOOPS)
        moving = self.pixels_moving("animated")
        self.assertGreater(moving, 10 * MOST_DIFFERING, "the animated window hardly moves")
        # Every animation held at its start: bars unscaled, the dot at full
        # opacity, the entrances finished.
        resting = self.frozen_shot("resting.png", 0)
        session.__exit__(None, None, None)

        # Set: the page is told, and nothing but transitions ever runs.
        self.start_player(animations=False)
        self.assertTrue(self.driver.execute_script(PREFERS_REDUCED_MOTION),
                        "WebKit did not report the desktop's setting to the page")
        self.driver.execute_script(WATCH)
        self.play_live()
        # Shown again, the full player would replay its entrances.
        self.click("btn-mini")
        self.wait_page(lambda s: s["miniDisplay"] == "block", "the compact strip")
        self.click("mini-expand")
        self.wait_page(lambda s: s["fullDisplay"] == "flex", "the full player")
        self.rest_pointer_left_of("btn-mini")
        ran = self.driver.execute_script("return window.__kmrGather();")
        kinds = self.driver.execute_script("return window.__kmrSeenKinds();")
        self.assertNotIn("CSSAnimation", kinds, ran)
        # The live dot's colour and the buttons under the pointer still change smoothly.
        self.assertIn("CSSTransition", kinds, ran)
        state = self.driver.execute_script(MOTION_STATE)
        self.assertEqual(state["eq"], [["none", "0.8"]] * 12, state)
        self.assertEqual(state["wave"], ["none"] * 5, state)
        self.assertEqual(state["dot"], ["1"], state)
        self.assertEqual(state["entrances"], ["none"] * 3, state)
        self.assertEqual(self.pixels_moving("reduced"), 0, "the window moves with reduced motion")
        # Nothing is frozen here (nothing runs); the same blur and paints.
        self.assertLooksAlike("reduced.png", resting, self.frozen_shot("reduced.png", 0))
        # Stopped, the equaliser still dims.
        self.click("btn-playstop")
        self.wait_page(lambda s: not s["playing"], "stopped")
        self.assertEqual(self.driver.execute_script(MOTION_STATE)["eq"], [["none", "0.2"]] * 12)


if __name__ == "__main__":
    unittest.main()
