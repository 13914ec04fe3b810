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

    def quit_in_the_tray(self, session):
        item, _ = session.tray_item()
        self.assertIsNotNone(item, "no tray item" + self.output())
        return lambda: item.click("Quit")

    def close_the_window(self, session):
        def close():
            try:
                self.click_in_page("btn-close")
            except WebDriverException:
                pass  # the closing window may take the call's answer with it
        return close

    def test_ending_while_playing_silences_at_once_and_ends_with_0(self):
        for how in (self.quit_in_the_tray, self.close_the_window):
            with self.subTest(how.__name__):
                session = self.start_player()
                end = how(session)
                self.play(30)
                told = time.monotonic()
                end()
                self.assertStopsPromptly(told)
                self.assertEnds(self.drive, how.__name__)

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
