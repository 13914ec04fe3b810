"""A stream whose server dies while it plays: the engine cannot resume it
(the server refuses), so once what it held has played: silence, an ended
outcome, and the next play is heard once the server is back."""

import time

from engine_case import EngineTestCase, main


class ServerKilledTest(EngineTestCase):
    def test_a_stream_whose_server_dies_falls_silent_and_ends(self):
        driver = self.start_driver()
        url = self.station.stream_url
        self.play_and_hear(driver, url, 1.0)
        mark = driver.mark()
        killed = time.monotonic()
        self.station.kill_server()
        outcome = self.wait_line(driver.stdout, "outcome: ", mark[0], timeout=45)
        self.assertEqual(outcome.text, "outcome: ended")
        self.assertSilentAfter(killed, timeout=20)
        self.assertEqual(driver.stdout.texts()[mark[0]:], ["outcome: ended"],
                         "nothing but the outcome is written, nothing resumed")
        self.wait_line(driver.stderr, "[KMR] Stream resume given up", mark[1])
        self.assertEqual(driver.stderr.texts()[mark[1]:],
                         ["[KMR] Stream resume given up: what was held ran out before the stream could go on"])

        self.station.start()
        self.play_and_hear(driver, url, 0.3)
        self.quit(driver)


if __name__ == "__main__":
    main()
