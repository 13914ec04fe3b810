"""Plays that fail: each silences what played, writes its progress up to the
failure, one error line on standard error, a failed outcome with the same
description, and leaves the engine ready for the next play."""

import time

from engine_case import EngineTestCase, connecting, main
from kmrtest import servers

HTML = (b"<!DOCTYPE html>\n<html><head><title>Kalimora</title></head>"
        b"<body><p>This is a web page, not a stream.</p></body></html>\n")


class FailedPlayTest(EngineTestCase):
    def test_failed_plays_report_their_error_and_the_next_play_is_heard(self):
        page = servers.FixedResponse("200 OK", "text/html", HTML)
        self.addCleanup(page.close)
        missing = f"http://127.0.0.1:{self.station.stream_port}/no-such-mount"
        cases = [
            # name, url, progress lines after connecting, error prefix
            ("status 404", missing, [], "[KMR] Stream connection error: "),
            ("connection refused", servers.refused_url(), [], "[KMR] Stream connection error: "),
            ("HTML page with status 200", page.url("/"),
             ["[KMR] Connected! Status: 200", "[KMR] Stream content-type: text/html",
              "[KMR] Creating MP3 decoder..."],
             "[KMR] MP3 decoder error: "),
        ]
        driver = self.start_driver()
        for name, url, progress, error_prefix in cases:
            with self.subTest(name):
                self.play_and_hear(driver, self.station.stream_url, 1.0)
                mark = driver.mark()
                sent = time.monotonic()
                driver.play(url, 0.3)
                outcome = self.wait_line(driver.stdout, "outcome: ", mark[0])
                error = self.wait_line(driver.stderr, "[KMR] ", mark[1])
                self.assertTrue(error.text.startswith(error_prefix), error.text)
                description = error.text[len(error_prefix):]
                self.assertTrue(description.strip(), "the error line describes the failure")
                self.assertEqual(outcome.text, "outcome: failed: " + description)
                self.assertEqual(self.engine_lines(driver, mark), [connecting(url), *progress])
                self.assertEqual(driver.stderr.texts()[mark[1]:], [error.text])
                self.assertStopsPromptly(sent)
        self.play_and_hear(driver, self.station.stream_url, 0.3)
        self.quit(driver)


if __name__ == "__main__":
    main()
