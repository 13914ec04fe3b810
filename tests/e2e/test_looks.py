"""The look of the real program's window, frozen: every animation is paused
at fixed points of its time, and the window's pixels in both display modes,
stopped and playing, are compared with reference pictures, on a screen at
scale 1 and at scale 2. Performance work must leave what a person sees as it
is, to the pixel.

KMR_UPDATE_LOOKS=1 writes the references anew (only for an intended change
of the look)."""

import os
import subprocess
import tempfile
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
# A pixel differs when a channel is off by more than FUZZ. From run to run
# up to 3 pixels of a frozen window differ beyond it: the anti-aliased ends
# of a waveform bar caught a hair apart, and a rounded corner's rim, which
# blends with what is behind the window (left out below). Erasing the
# smallest element, the volume value, changes 54, and two frozen times of
# the stopped window 324: MOST_DIFFERING sits between the noise and those.
FUZZ = "6%"
MOST_DIFFERING = 10
# The mean error over the whole window (ImageMagick's MAE, 0 to 1) catches
# what no pixel shows beyond the fuzz: the full player brightened by 2 %
# gives 0.00029 (by 3 %, 0.00048), tinted 1 % towards cyan 0.0051, and none
# of them moves a pixel beyond the fuzz. The frames themselves differ by 0
# to 0.00013 (the logo drawn from its smaller copies, a unit of rounding here
# and there).
MOST_MEAN_ERROR = 0.0002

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

# Resolves once the page has painted twice since the freeze and its images
# and fonts are ready.
PAINTED = """
const done = arguments[0];
Promise.all([document.fonts.ready,
             ...[...document.images].map(i => i.decode().catch(() => null))])
  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(null))));
"""


class Looks(PlayerCase):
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

    def reference(self, name):
        suffix = "" if self.scale == 1 else f"@{self.scale}x"
        return os.path.join(LOOKS, name.replace(".png", suffix + ".png"))

    def check_looks(self, mode):
        self.rest_pointer_left_of("mini-expand" if mode.startswith("compact") else "btn-mini")
        for at in TIMES:
            name = f"{mode}-{at:.2f}s.png"
            self.driver.execute_script(FREEZE, at)
            self.driver.execute_async_script(PAINTED)
            shot = self.capture(name)
            reference = self.reference(name)
            if UPDATE:
                subprocess.run(["cp", shot, reference], check=True)
                continue
            self.assertTrue(os.path.exists(reference), f"no reference {reference}: KMR_UPDATE_LOOKS=1 makes it")
            differing, pixels = self.differing_pixels(reference, shot)
            self.assertLessEqual(differing, MOST_DIFFERING,
                                 f"{name}: {differing:.0f} of {pixels} pixels differ from the reference")
            mean = self.mean_error(reference, shot)
            self.assertLessEqual(mean, MOST_MEAN_ERROR,
                                 f"{name}: the window's mean error from the reference is {mean:.5f}")

    def test_both_modes_stopped_and_playing_look_as_they_did(self):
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


if __name__ == "__main__":
    unittest.main()
