"""ThreadSanitizer still sees the render side: a deliberate race between
the output's render thread, which libpulse creates, and another thread is
reported with the suppressions every sanitized test runs with."""

import os
import subprocess
import unittest

from kmrtest import pulse


class TsanCanaryTest(unittest.TestCase):
    def test_a_race_with_the_render_thread_is_reported(self):
        server = pulse.PulseServer()
        server.start()
        self.addCleanup(server.stop)
        run = subprocess.run([os.environ["KMR_CANARY_BIN"]], env=server.env, capture_output=True, text=True,
                             timeout=60)
        self.assertIn("WARNING: ThreadSanitizer: data race", run.stderr, run.stdout + run.stderr)
        self.assertRegex(run.stderr, r"Sink::(ready_frames|mix_into)", "the report names the render side")
        self.assertNotEqual(run.returncode, 0, "halt_on_error ends the canary at the report")


if __name__ == "__main__":
    unittest.main(verbosity=2)
