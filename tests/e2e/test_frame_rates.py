"""The frame rates of the real program's animations: what loops for ever and
only decorates (waveform, equaliser, the status dot's pulse, the groups'
repaint overlays) is drawn at 30 frames a second, including the animations
CSS starts anew when the status or the display mode changes; transitions and
entrances keep the display's rate."""

import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from playercase import PlayerCase

LOOP_FRAME_RATE = 30

# Keeps every animation the page shows from now on: those running now, and
# each one that starts later, gathered when it runs or starts (after the
# page's own handlers of the change that made it).
WATCH = """
const seen = new Set();
const gather = () => { for (const a of document.getAnimations()) seen.add(a); };
window.__kmrSeenAnimations = seen;
window.__kmrGatherAnimations = gather;
gather();
for (const type of ["animationstart", "transitionrun"]) {
  document.addEventListener(type, gather, true);
}
"""

# Every animation seen so far: its kind, what it animates, how often it
# repeats (null for ever) and its frame rate as the page reads it.
SEEN = """
window.__kmrGatherAnimations();
return [...window.__kmrSeenAnimations].map(a => ({
  kind: a.constructor.name,
  name: a.animationName || a.transitionProperty,
  iterations: a.effect.getTiming().iterations === Infinity ? null : a.effect.getTiming().iterations,
  frameRate: a.frameRate,
}));
"""

LOOPS = {"wave", "eq1", "eq2", "eq3", "pulse-dot", "repaint-whole"}


class FrameRates(PlayerCase):

    def seen(self):
        return self.driver.execute_script(SEEN)

    def hover(self, element_id):
        ActionChains(self.driver).move_to_element(self.driver.find_element(By.ID, element_id)).perform()

    def test_decorative_loops_run_at_30_fps_and_everything_else_at_the_displays_rate(self):
        self.start_player()
        self.assertTrue(self.driver.execute_script('return "frameRate" in Animation.prototype;'),
                        "this WebKit's animations have no frame rate: is the feature switched on?")
        default_rate = self.driver.execute_script(
            "const probe = document.body.animate([], 1000); probe.cancel(); return probe.frameRate;")
        self.driver.execute_script(WATCH)

        # Each change below makes CSS start animations anew: the live dot's
        # pulse on play (and again after a stop), the full player's bars and
        # entrances when it is shown again; hovering and pressing buttons
        # runs their transitions.
        self.play(30)
        self.wait_page(lambda s: s["statusClasses"] == ["live"], "the live status")
        self.hover("btn-mute")
        self.click("btn-playstop")
        self.wait_page(lambda s: s["statusClasses"] == ["ready"], "the ready status after stop")
        self.play(30)
        self.wait_page(lambda s: s["statusClasses"] == ["live"], "the live status again")
        self.click("btn-mini")
        self.wait_page(lambda s: s["miniDisplay"] == "block", "the compact strip")
        self.click("mini-expand")
        self.wait_page(lambda s: s["fullDisplay"] == "flex", "the full player")
        self.hover("btn-mini")

        seen = self.seen()
        names = {a["name"] for a in seen}
        self.assertLessEqual(LOOPS | {"fade-in"}, names, seen)
        self.assertTrue(any(a["kind"] == "CSSTransition" for a in seen), seen)
        # New animations, not the first ones kept: two pulses, two sets of bars.
        self.assertGreaterEqual(sum(a["name"] == "pulse-dot" for a in seen), 2, seen)
        self.assertGreaterEqual(sum(a["name"] == "wave" for a in seen), 10, seen)

        wrong = [a for a in seen
                 if (a["iterations"] is None) != (a["name"] in LOOPS) or
                 a["frameRate"] != (LOOP_FRAME_RATE if a["iterations"] is None else default_rate)]
        self.assertEqual(wrong, [], f"{len(seen)} animations seen")
        self.assertNotEqual(default_rate, LOOP_FRAME_RATE)


if __name__ == "__main__":
    unittest.main()
