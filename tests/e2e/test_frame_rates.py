"""The frame rates of the real program's animations: what loops for ever and
only decorates (waveform, equaliser, the status dot's pulse, the groups'
repaint overlays) is drawn at 20 frames a second, including the animations
CSS starts anew when the status or the display mode changes; transitions and
entrances keep the display's rate, which is checked by the frames the page
draws while a transition runs beside the playing equaliser."""

import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from playercase import PlayerCase

LOOP_FRAME_RATE = 20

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

# Presses the mute button as a user would (its colours change by a
# transition), holds that transition running for longer than a second, and
# then, in every frame the page draws for one second (each
# requestAnimationFrame callback), reads the button's transitioning colour and
# a waveform bar's transform: how many frames there were, and in how many
# each of the two had moved since the frame before.
FRAMES_DURING_A_TRANSITION = """
const done = arguments[arguments.length - 1];
const button = document.getElementById("btn-mute");
button.click();
const transitions = button.getAnimations().filter(a => a instanceof CSSTransition);
for (const t of transitions) t.effect.updateTiming({duration: 1500});
const bar = document.querySelector(".wave-bar");
const sample = () => [getComputedStyle(button).color, getComputedStyle(bar).transform];
let start = null, last = null, frames = 0, transitionMoved = 0, loopMoved = 0;
const frame = now => {
  const values = sample();
  if (start === null) {
    start = now;
  } else {
    frames += 1;
    transitionMoved += values[0] !== last[0];
    loopMoved += values[1] !== last[1];
  }
  last = values;
  if (now - start < 1000) {
    requestAnimationFrame(frame);
  } else {
    done({frames, transitionMoved, loopMoved, seconds: (now - start) / 1000,
          transitions: transitions.map(t => [t.transitionProperty, t.frameRate])});
  }
};
requestAnimationFrame(frame);
"""
# Frames a second the display's rate gives at least, on a loaded machine (60 Hz).
LEAST_DISPLAY_FRAMES = 50


class FrameRates(PlayerCase):

    def seen(self):
        return self.driver.execute_script(SEEN)

    def hover(self, element_id):
        ActionChains(self.driver).move_to_element(self.driver.find_element(By.ID, element_id)).perform()

    def test_decorative_loops_run_at_20_fps_and_everything_else_at_the_displays_rate(self):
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

    def test_a_transition_is_drawn_at_the_displays_rate_while_the_loops_keep_theirs(self):
        self.start_player()
        self.play(30)
        self.wait_page(lambda s: s["statusClasses"] == ["live"], "the live status")
        counted = self.driver.execute_async_script(FRAMES_DURING_A_TRANSITION)
        self.assertIn(["color", "auto"], counted["transitions"], counted)
        self.assertGreaterEqual(counted["frames"], LEAST_DISPLAY_FRAMES, counted)
        # Each frame shows the transition further on; the colour is whole
        # numbers, so a frame now and then repeats the last one's.
        self.assertGreaterEqual(counted["transitionMoved"], LEAST_DISPLAY_FRAMES - 5, counted)
        # The waveform in the same second: about 20 new frames of it, fewer on
        # a loaded machine; 30 would be the former rate, 60 the display's.
        self.assertLessEqual(counted["loopMoved"], LOOP_FRAME_RATE + 6, counted)
        self.assertGreaterEqual(counted["loopMoved"], LOOP_FRAME_RATE // 2, counted)


if __name__ == "__main__":
    unittest.main()
