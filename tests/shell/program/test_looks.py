"""The page's layout and looks in the engine it ships in: the table of
tests/page/looks.json (which the page's Chromium tests measure too) measured
in the real program's WebKit on a private desktop, in the full player and in
the compact strip: boxes, ids in order, the star row, the status texts."""

import json
import os
import unittest

from shellcase import DesktopCase, PageDriven

PAGE_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "page")
with open(os.path.join(PAGE_TESTS, "looks.json"), encoding="utf-8") as f:
    LOOKS = json.load(f)
with open(os.path.join(PAGE_TESTS, "looks-probe.js"), encoding="utf-8") as f:
    PROBE = f.read()

SETTLED = """
const done = arguments[0];
const finite = document.getAnimations().filter((a) => a.effect.getComputedTiming().iterations !== Infinity);
Promise.all([document.fonts.ready, ...finite.map((a) => a.finished)]).then(() => done(), () => done());
"""


def expected_looks(mode):
    """What the probe must find in `mode`."""
    expected = {"ids": LOOKS["ids"], "boxes": LOOKS[mode]}
    if mode == "full":
        expected["stars"] = [[value, row, True, LOOKS["rating_gap"], True] for value, row in LOOKS["stars"]]
        expected["status"] = LOOKS["status"]
    return expected


class Looks(PageDriven, DesktopCase):
    def probe(self, mode):
        """The probe's findings once the page has settled: its fonts loaded
        (or given up for the fallback faces) and its entrance animations
        (a 4 px rise of the regions) over."""
        self.drive.driver.execute_async_script(SETTLED)
        return self.drive.driver.execute_script(f"return ({PROBE})(arguments[0], arguments[1]);", LOOKS, mode)

    def test_the_looks_table_holds_in_both_modes(self):
        self.drive = self.session().drive()
        self.page_shown("full", (400, 460))
        self.maxDiff = None
        self.assertEqual(self.probe("full"), expected_looks("full"))
        self.press("btn-mini")
        self.page_shown("compact", (360, 48))
        self.assertEqual(self.probe("compact"), expected_looks("compact"))


if __name__ == "__main__":
    unittest.main()
