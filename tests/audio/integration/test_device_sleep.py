"""The sound device sleeps while nothing plays: with the server's idle
suspension loaded, the null sink is suspended while the driver is stopped
(its stream paused), and a play wakes it with nothing lost."""

import time

from engine_case import EngineTestCase, main
from kmrtest import procs

IDLE_SECONDS = 1  # the server suspends a sink idle this long
SUSPENDED_WITHIN = IDLE_SECONDS + 3


class DeviceSleepTest(EngineTestCase):
    pulse_modules = (f"module-suspend-on-idle timeout={IDLE_SECONDS}",)

    def assertAsleep(self, driver):
        """The driver's stream paused and the sink suspended; a recording of
        the sink's monitor would keep it awake, so the recorder pauses too."""
        self.recorder.stop()
        self.addCleanup(lambda: self.recorder.proc or self.recorder.start())
        suspended = procs.wait_until(lambda: self.pulse.sink_state() == "SUSPENDED", SUSPENDED_WITHIN, 0.1)
        self.assertTrue(suspended, f"the sink is {self.pulse.sink_state()}" + self.describe(driver))
        self.assertEqual(self.pulse.running_inputs(), 0, "a stream still runs")
        self.assertEqual(self.pulse.sink_inputs(), 1, "the driver keeps its paused stream")
        self.recorder.start()

    def test_the_device_sleeps_while_stopped_and_every_play_is_heard(self):
        driver = self.start_driver()
        self.assertTrue(procs.wait_until(lambda: self.pulse.sink_inputs() == 1, 10), "the output never opened")
        self.assertAsleep(driver)

        url = self.station.stream_url
        self.play_and_hear(driver, url, 1.0)
        self.assertEqual((self.pulse.sink_state(), self.pulse.running_inputs()), ("RUNNING", 1))

        mark = driver.mark()
        stopped = time.monotonic()
        driver.stop()
        self.wait_line(driver.stdout, "[KMR] Audio stopped", mark[0])
        self.assertSilentAfter(stopped + 0.3, timeout=2)
        self.assertAsleep(driver)

        # Stop, then play again at once.
        driver.play(url, 1.0)
        driver.stop()
        self.play_and_hear(driver, url, 0.5)
        self.quit(driver)


if __name__ == "__main__":
    main()
