"""Ending the player while it plays: "Quit" in the tray, closing the window,
and one of two players quitting while the other goes on."""

import time
import unittest

from selenium.common.exceptions import WebDriverException

from playercase import PlayerCase


class Ending(PlayerCase):
    def assertEnds(self, drive, what):
        status = drive.run.wait_status(20)
        self.assertEqual(status, 0, f"{what}: exit status {status}" + self.output())

    def test_quit_in_the_tray_ends_with_0_and_the_sound_ends(self):
        session = self.start_player()
        item, _ = session.tray_item()
        self.assertIsNotNone(item, "no tray item" + self.output())
        self.play(30)
        item.click("Quit")
        self.assertEnds(self.drive, "after Quit")
        self.wait_level(time.monotonic(), 0, timeout=5)

    def test_closing_the_window_ends_with_0_and_the_sound_ends(self):
        self.start_player()
        self.play(30)
        try:
            self.click_in_page("btn-close")
        except WebDriverException:
            pass  # the closing window may take the call's answer with it
        self.assertEnds(self.drive, "after closing the window")
        self.wait_level(time.monotonic(), 0, timeout=5)

    def test_two_players_play_on_their_own_and_quitting_one_leaves_the_other(self):
        first_session = self.start_player()
        first = self.drive
        first_item, _ = first_session.tray_item()
        self.play(30)

        self.start_player()
        second = self.drive
        self.click("btn-playstop")
        self.wait_page(lambda s: s["playing"], "the second player playing")
        self.set_slider(80)

        first_item.click("Quit")
        self.use(first)
        self.assertEnds(first, "the first player after Quit")
        self.use(second)
        self.wait_level(time.monotonic(), 80)  # the second one alone
        self.assertEqual(self.page()["status"], "LIVE")
        self.assertHeardFor(80, 2)


if __name__ == "__main__":
    unittest.main()
