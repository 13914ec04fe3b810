"""The real program on a screen scaled twice (GDK_SCALE=2, Xvfb with
openbox): window, strip and minimum size hold in logical pixels (the minimum
also unscaled, and again after the strip), the page is drawn at the device
scale, and the tray is given an image of the icon set for that scale."""

import os
import re
import struct
import subprocess
import unittest

from kmrdesktop import x11
from kmrtest import procs
from shellcase import START_LINE, DesktopCase, PageDriven

ICONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "native", "icons")


def png_size(data):
    """(width, height) from a PNG file's header."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    return struct.unpack(">II", data[16:24])


def grey_pixels(display, geometry):
    """The screen's pixels inside (x, y, width, height), one grey byte each,
    rows top to bottom."""
    x, y, width, height = geometry
    return subprocess.run(["import", "-display", display, "-window", "root",
                           "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-depth", "8",
                           "gray:-"], check=True, capture_output=True, timeout=30).stdout


def sharp_steps(pixels, width, height, step=96):
    """Counts of sharp steps (a grey difference of at least `step`) between
    horizontally and vertically neighbouring pixels: (inside an aligned pair
    of pixels, between two pairs). A picture drawn at half the resolution and
    scaled up twice has next to none inside the pairs: each logical pixel
    became a pair of equal (or, smoothed, nearly equal) pixels."""
    inside = between = 0
    for y in range(height - 1):
        row, below = pixels[y * width:(y + 1) * width], pixels[(y + 1) * width:(y + 2) * width]
        for x in range(width - 1):
            sharp = abs(row[x + 1] - row[x]) >= step
            inside += sharp and x % 2 == 0
            between += sharp and x % 2 == 1
        vertical = sum(abs(a - b) >= step for a, b in zip(row, below))
        if y % 2 == 0:
            inside += vertical
        else:
            between += vertical
    return inside, between


def min_size_hint(display, window):
    out = subprocess.run(["xprop", "-display", display, "-id", window, "WM_NORMAL_HINTS"],
                         capture_output=True, text=True).stdout
    match = re.search(r"program specified minimum size: (\d+) by (\d+)", out)
    return (int(match.group(1)), int(match.group(2))) if match else None


class Scaled(PageDriven, DesktopCase):
    screen = "2560x1600x24"  # a HiDPI screen, 1280 x 800 logical pixels at scale 2
    def start(self, scale):
        session = self.session()
        session.env["GDK_SCALE"] = str(scale)
        self.drive = session.drive()
        self.assertTrue(procs.wait_until(lambda: START_LINE in self.drive.run.stdout(), 20),
                        "no start line:\n" + self.drive.run.stderr())
        windows = procs.wait_until(lambda: x11.windows_of(self.display, self.drive.run.pid()), 10)
        self.assertTrue(windows, "no managed window of the program")
        return session, windows[0]

    def test_at_scale_2_sizes_hold_in_logical_pixels_and_the_page_is_drawn_sharp(self):
        _, window = self.start(2)
        shown = self.page_shown("full", (400, 460))
        self.assertEqual(shown["ratio"], 2)
        self.assertEqual(x11.size(self.display, window), (800, 920))
        self.assertEqual(self.host_query("window.scale_factor"), 2)

        width, height = 800, 920
        pixels = grey_pixels(self.display, x11.geometry(self.display, window))
        self.assertEqual(len(pixels), width * height)
        inside, between = sharp_steps(pixels, width, height)
        self.assertGreater(between, 500, "hardly any sharp edges in the window")
        self.assertGreater(inside, between // 3,
                           f"sharp steps inside pixel pairs {inside}, between pairs {between}: "
                           "the page looks drawn at half the resolution and scaled up")

    def test_the_minimum_size_holds_in_logical_pixels_and_returns_after_the_strip(self):
        for scale in (1, 2):
            with self.subTest(scale=scale):
                _, window = self.start(scale)
                self.page_shown("full", (400, 460))
                self.assertMinimumHolds(window, scale)

                self.press("btn-mini")
                self.page_shown("compact", (360, 48))
                self.assertTrue(procs.wait_until(
                    lambda: x11.size(self.display, window) == (360 * scale, 48 * scale), 10),
                    f"compact window is {x11.size(self.display, window)}")

                self.press("mini-expand")
                self.page_shown("full", (400, 460))
                self.assertMinimumHolds(window, scale)

    def assertMinimumHolds(self, window, scale):
        """The window manager holds the window at its minimum, 340 x 400
        logical pixels, when the user makes it smaller."""
        minimum = (340 * scale, 400 * scale)
        self.assertEqual(min_size_hint(self.display, window), minimum)
        subprocess.run(["xdotool", "windowsize", window, "300", "300"],
                       env=dict(os.environ, DISPLAY=self.display), check=True, timeout=10)
        self.page_shown("full", (340, 400))
        self.assertEqual(x11.size(self.display, window), minimum)

    def test_the_tray_image_comes_from_the_icon_set_for_the_scale(self):
        with open(os.path.join(ICONS, "128x128.png"), "rb") as f:
            icon_set_128 = f.read()
        # scale, pixels a side, the icon set's file it must be (None: the
        # default window icon, 32 x 32, is written as it is)
        for scale, side, file in ((1, 32, None), (2, 128, icon_set_128)):
            with self.subTest(scale=scale):
                session, _ = self.start(scale)
                item, _ = session.tray_item()
                self.assertIsNotNone(item, "no tray item:\n" + self.drive.run.stderr())
                props = item.properties()
                path = os.path.join(str(props["IconThemePath"]), str(props["IconName"]) + ".png")
                self.assertTrue(path.startswith(session.dir), path)
                with open(path, "rb") as f:
                    image = f.read()
                self.assertEqual(png_size(image), (side, side))
                if file:
                    self.assertEqual(image, file)


if __name__ == "__main__":
    unittest.main()
