"""The player coming back by itself: the station restarting under a play,
the station gone for good (the engine stopped and the sound device asleep
after giving up), stop pressed while reconnecting, and the sound server
restarting. The page shows RECONNECTING meanwhile and LIVE once the tone is
heard again, without any press."""

import time
import unittest

from kmrtest import procs, procstat, tone
from playercase import STREAM_URL, PlayerCase

CONNECTING = "[KMR] Connecting to stream: " + STREAM_URL
STOPPED = "[KMR] Audio stopped"
# Once the station (or sound server) takes listeners again, the next attempt
# comes within one 2 s interval; the station's own first-byte delay and a
# loaded machine add to it.
INTERVAL = 2.0
BACK_WITHIN = INTERVAL + 1.5
IDLE_SECONDS = 1  # the sound server suspends a sink idle this long
RECONNECTING = ("RECONNECTING", ["reconnecting"], True, "Stop")
STOPPED_READY = ("READY", ["ready"], False, "Play")


def look(state):
    return state["status"], state["statusClasses"], state["playing"], state["buttonTitle"]


class Reconnect(PlayerCase):
    pulse_modules = (f"module-suspend-on-idle timeout={IDLE_SECONDS}",)

    def connections(self):
        return self.drive.run.stdout().splitlines().count(CONNECTING)

    def refusals(self):
        return self.drive.run.stderr().count("[KMR] Stream connection error: ")

    def wait_reconnecting(self):
        state = self.wait_page(lambda s: s["status"] == "RECONNECTING", "RECONNECTING after the break", 45)
        self.assertEqual(look(state), RECONNECTING)
        self.assertTrue(state["eqPaused"], "the equaliser rests while nothing plays")
        return state

    def assertBackWithin(self, back, seconds):
        heard = self.recorder.wait_for_sound(back, 15)
        self.assertIsNotNone(heard, "the tone never came back" + self.output())
        self.assertLess(heard - back, seconds, self.output())
        self.wait_level(back, 30)
        state = self.wait_page(lambda s: s["status"] == "LIVE", "LIVE once the tone is back")
        self.assertEqual((state["playing"], state["eqPaused"]), (True, False))

    def station_restart_bridged(self):
        """Kills the station under a play, starts it again 5 s later, and
        checks the page bridges the gap by itself; then stops."""
        self.play(30)
        refused = self.refusals()
        killed = time.monotonic()
        self.station.kill_server()
        self.wait_reconnecting()
        self.wait_level(time.monotonic(), 0)
        self.assertTrue(procs.wait_until(lambda: self.refusals() > refused, 10),
                        "no attempt while the station was away" + self.output())
        time.sleep(max(0.0, killed + 5 - time.monotonic()))
        self.assertBackWithin(self.station.start_timed(), BACK_WITHIN)
        self.click("btn-playstop")
        self.wait_page(lambda s: look(s) == STOPPED_READY, "stopped and READY")

    def test_a_station_restart_is_bridged_without_a_press(self):
        self.start_player()
        # The first outage warms up what the web view opens once; after the
        # second the program holds no more than after the first (the web
        # view's own worker threads may have wound down meanwhile).
        self.station_restart_bridged()
        pid = self.drive.run.pid()
        idle = procstat.holdings(pid)
        self.station_restart_bridged()
        settled = procs.wait_until(lambda: all(now <= then for now, then in zip(procstat.holdings(pid), idle)), 10)
        self.assertTrue(settled, f"threads and descriptors {procstat.holdings(pid)} after the outage, {idle} "
                        "before: " + procstat.describe_descriptors(pid))

    def test_a_station_gone_for_good_ends_in_offline_stopped_and_asleep(self):
        self.start_player()
        window = 6000
        self.driver.execute_script("CONFIG.reconnect.giveUpAfter = arguments[0];", window)
        self.play(30)
        self.addCleanup(lambda: self.station.mount_answers() or self.station.start())
        self.station.kill_server()
        self.wait_reconnecting()
        broke = time.monotonic()
        state = self.wait_page(lambda s: not s["playing"], "the page giving up", window / 1000 + 45)
        gave_up = time.monotonic()
        self.assertEqual(look(state), ("OFFLINE", ["offline"], False, "Play"))
        self.assertLess(gave_up - broke, window / 1000 + 5)
        # 1 s, then every 2 s: attempts at 1, 3 and 5 s of the 6 s window.
        self.assertEqual(self.connections(), 1 + 3, self.output())
        self.assertTrue(procs.wait_until(lambda: STOPPED in self.drive.run.stdout(), 5),
                        "the engine was not told to stop" + self.output())

        # With the station back, an attempt still scheduled would connect
        # and be heard.
        self.station.start()
        procs.wait_until(lambda: self.recorder.now() > gave_up + 2.5 * INTERVAL, 3 * INTERVAL + 5)
        self.assertEqual(self.connections(), 1 + 3, "an attempt after giving up" + self.output())
        samples = self.recorder.samples(gave_up)
        self.assertLess(tone.loudest_block(samples, tone.BLOCK), tone.SILENT,
                        "sound after giving up" + self.output())
        self.assertEqual(look(self.page()), ("OFFLINE", ["offline"], False, "Play"))

        # The output's stream is paused and the sink goes to sleep; a
        # recording of its monitor would keep it awake.
        self.assertEqual(self.pulse.running_inputs(), 0, "the output still runs" + self.output())
        self.recorder.stop()
        self.addCleanup(lambda: self.recorder.proc or self.recorder.start())
        asleep = procs.wait_until(lambda: self.pulse.sink_state() == "SUSPENDED", IDLE_SECONDS + 3, 0.1)
        self.assertTrue(asleep, f"the sink is {self.pulse.sink_state()}" + self.output())
        self.recorder.start()

    def test_stop_while_reconnecting_ends_the_attempts(self):
        self.start_player()
        self.play(30)
        self.station.kill_server()
        self.wait_reconnecting()
        self.click("btn-playstop")
        state = self.wait_page(lambda s: look(s) == STOPPED_READY, "stopped and READY")
        self.assertTrue(state["eqPaused"])
        tried = self.connections()
        # With the station back, any further attempt would be heard.
        self.station.start()
        stopped = time.monotonic()
        procs.wait_until(lambda: time.monotonic() > stopped + 5, 6)
        self.assertEqual(self.connections(), tried, self.output())
        self.wait_level(stopped, 0, timeout=1)
        self.assertEqual(look(self.page()), STOPPED_READY)

    def test_a_sound_server_restart_is_bridged_without_a_press(self):
        self.start_player()
        self.play(30)
        self.pulse.crash()
        self.wait_reconnecting()
        time.sleep(3)  # a few attempts fail while the server is away
        self.pulse.restart()
        back = time.monotonic()
        self.recorder.stop()
        self.recorder.start()
        self.assertIn("an error occurred on output stream: the audio device reported an error and stopped",
                      self.drive.run.stderr())
        self.assertIn("[KMR] Failed to open audio output: ", self.drive.run.stderr())
        self.assertBackWithin(back, BACK_WITHIN)


if __name__ == "__main__":
    unittest.main()
