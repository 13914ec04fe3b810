"""A long run of random commands through the console driver against the demo
station: `play` (mostly the stream, sometimes a missing mount), `stop` and
`volume` (also outside 0..1), with random pauses of 0 to 20 ms while no more
than a few commands wait in the driver; now and then the run waits for the
driver to catch up and lets the stream sound. The driver
must survive, hold no more memory after the run than after its first
thousand commands (within 2 MiB of resident memory, both measured idle),
return to its idle threads and descriptors, and play the last `play` audibly.

KMR_SOAK_COMMANDS sets the number of commands (10,000 by default, as
bench/soak.sh runs it; the first measurement comes after a tenth of them),
KMR_SOAK_SEED the random seed."""

import os
import random
import time

from driver_case import GOOD_HZ, DriverCase, main
from kmrtest import procstat


COMMANDS = int(os.environ.get("KMR_SOAK_COMMANDS", "10000"))
SEED = int(os.environ.get("KMR_SOAK_SEED", "2026"))
FIRST = max(1, COMMANDS // 10)  # commands before the first memory measurement
RSS_GROWTH_LIMIT_KIB = 2048
MAX_BACKLOG = 4  # plays and stops queued in the driver at most


class SoakTest(DriverCase):
    def test_random_commands_leave_the_driver_as_they_found_it(self):
        self.assertGreater(COMMANDS, FIRST + 1, "KMR_SOAK_COMMANDS is too small")
        self.start_driver()
        idle = self.idle_holdings()
        self.stops_sent = self.plays_sent = 1
        self.stops_handled = self.plays_handled = self.scanned = 0
        rng = random.Random(SEED)
        started = time.monotonic()

        self.run_random(rng, FIRST)
        self.drain()
        self.assertBackTo(idle)
        rss_first = self.idle_rss()

        self.run_random(rng, COMMANDS - 1 - FIRST)
        self.drain()
        self.assertBackTo(idle)
        mark = self.driver.mark()
        sent = time.monotonic()
        self.plays_sent += 1
        self.driver.play(self.station.stream_url, 1.0)  # the last command
        outcome = self.wait_line(self.driver.stdout, "outcome: ", mark[0], timeout=15)
        self.assertEqual(outcome.text, "outcome: playing", self.describe())
        self.assertHeard(GOOD_HZ, sent)
        self.drain()
        self.assertBackTo(idle)
        rss_last = self.idle_rss()
        elapsed = time.monotonic() - started

        errors = [t for t in self.driver.stderr.texts() if "caught panic" in t or "Failed to send" in t]
        self.assertEqual(errors, [])
        self.assertAlive()
        self.quit()
        outcomes = [t for t in self.driver.stdout.texts() if t.startswith("outcome: ")]
        print(f"soak: {COMMANDS} commands in {elapsed:.0f} s; outcomes: "
              f"{sum(t == 'outcome: playing' for t in outcomes)} playing, "
              f"{sum(t.startswith('outcome: failed') for t in outcomes)} failed, "
              f"{sum(t == 'outcome: ended' for t in outcomes)} ended; idle RSS after "
              f"{FIRST}: {rss_first} KiB, at the end: {rss_last} KiB "
              f"(growth {rss_last - rss_first} KiB); idle threads, descriptors: {idle}")
        self.assertLess(rss_last - rss_first, RSS_GROWTH_LIMIT_KIB)

    def run_random(self, rng, count):
        missing = f"http://127.0.0.1:{self.station.stream_port}/no-such-mount"
        d = self.driver
        for _ in range(count):
            self.catch_up(MAX_BACKLOG)
            pick = rng.random()
            if pick < 0.4:
                self.plays_sent += 1
                d.play(self.station.stream_url if rng.random() < 0.9 else missing,
                       round(rng.uniform(-0.2, 1.5), 3))
            elif pick < 0.7:
                self.stops_sent += 1
                d.stop()
            else:
                d.volume(round(rng.uniform(-0.5, 1.7), 3))
            if rng.random() < 0.01:
                self.catch_up()
                time.sleep(0.5)  # what plays now gets to sound
            else:
                time.sleep(rng.uniform(0, 0.02))

    def backlog(self):
        """Plays and stops sent that the driver has not handled yet (each
        writes a line of its own when handled: a play that newer commands
        overtook, that it is skipped)."""
        lines = self.driver.stdout.lines
        end = len(lines)
        for line in lines[self.scanned:end]:
            if line.text.startswith(("[KMR] Connecting to stream: ", "[KMR] Skipping stream, ")):
                self.plays_handled += 1
            elif line.text == "[KMR] Audio stopped":
                self.stops_handled += 1
        self.scanned = end
        return self.plays_sent - self.plays_handled + self.stops_sent - self.stops_handled

    def catch_up(self, backlog=0, timeout=120):
        """Waits until at most `backlog` plays and stops are unhandled."""
        deadline = time.monotonic() + timeout
        while self.backlog() > backlog and time.monotonic() < deadline:
            self.assertAlive()
            time.sleep(0.005)
        self.assertLessEqual(self.backlog(), backlog, "the driver did not catch up" + self.describe())

    def drain(self):
        """Sends stop and waits until the driver has handled everything."""
        self.stops_sent += 1
        self.driver.stop()
        self.catch_up()

    def idle_rss(self):
        time.sleep(0.5)
        return procstat.rss_kib(self.driver.pid)


if __name__ == "__main__":
    main()
