"""The console driver under valgrind memcheck through a play/stop cycle of the
demo station, a failed play and the end of input: no memory error and no
definitely lost block."""

import os
import re
import shutil
import tempfile

from driver_case import DriverCase, main
from kmrtest import engine, procs

SLOW = 90  # seconds to wait for a step: everything runs far slower under valgrind


class MemcheckDriver(engine.AudioDriver):
    """The console driver run by valgrind memcheck, its report in log."""

    def __init__(self, env, log):
        procs.Process.__init__(self, [
            "valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
            "--errors-for-leak-kinds=definite", "--error-exitcode=99", "--num-callers=40",
            f"--log-file={log}", engine.driver_path()], env=env)


class MemcheckTest(DriverCase):
    def test_a_play_stop_cycle_leaks_nothing_definitely(self):
        self.assertIsNotNone(shutil.which("valgrind"), "valgrind is missing: run scripts/install-deps.sh")
        log_dir = tempfile.mkdtemp(prefix="kmr-memcheck-")
        self.addCleanup(shutil.rmtree, log_dir, True)
        log = os.path.join(log_dir, "memcheck.log")
        self.driver = MemcheckDriver(self.pulse.env, log)
        self.addCleanup(self.driver.end)
        d = self.driver

        mark = d.mark()
        d.play(self.station.stream_url, 0.5)
        self.assertEqual(self.wait_line(d.stdout, "outcome: ", mark[0], SLOW).text, "outcome: playing",
                         self.describe())
        d.volume(0.8)
        self.stop_slowly()
        mark = d.mark()
        d.play(f"http://127.0.0.1:{self.station.stream_port}/no-such-mount", 0.5)
        self.assertTrue(self.wait_line(d.stdout, "outcome: ", mark[0], SLOW).text.startswith("outcome: failed: "))
        self.stop_slowly()

        status = d.quit(timeout=SLOW)
        with open(log) as f:
            report = f.read()
        summary = "\n".join(line for line in report.splitlines()
                            if re.search(r"(definitely|indirectly|possibly) lost|ERROR SUMMARY", line))
        print("memcheck:\n" + summary)
        self.assertEqual(status, 0, "valgrind found errors or definite leaks:\n" + report[-8000:])
        self.assertRegex(report, r"definitely lost: 0 bytes in 0 blocks|All heap blocks were freed")
        self.assertIn("ERROR SUMMARY: 0 errors", report)

    def stop_slowly(self):
        mark = self.driver.mark()
        self.driver.stop()
        self.wait_line(self.driver.stdout, "[KMR] Audio stopped", mark[0], SLOW)


if __name__ == "__main__":
    main()
