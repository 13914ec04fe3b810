"""With no sound server the engine plays through ALSA. The test's own ALSA
configuration makes the default device a file plugin writing into a pipe
that the test drains at the device's pace, so what the engine plays is
read back: the tone while playing, nothing once stopped. A device another
program holds fails at once, as busy; one whose clock stops is given up
within a bound, holding up no command."""

import array
import os
import shutil
import tempfile
import threading
import time
import unittest

from engine_case import FULL_LEVEL, TONE_HZ, main
from kmrtest import engine, station, tone

RATE = 48000  # the ALSA output's rate
FRAME_BYTES = 8  # float32 stereo
DEVICE_ERROR = "an error occurred on output stream: the audio device reported an error and stopped"
# The output gives a device that takes nothing for 2 s up; the margin covers
# a loaded 2-core machine.
WEDGED_BOUND = 2.0 + 1.0


class DrainedPipe:
    """A named pipe read in real time, as a sound card would take it; the
    file plugin's writes block once the pipe is full."""

    def __init__(self, path):
        self.path = path
        os.mkfifo(path)
        self._lock = threading.Lock()
        self._data = bytearray()
        self._arrivals = []  # (byte count after a read, time)
        self._closed = False
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        with open(self.path, "rb", buffering=0) as pipe:
            started = time.monotonic()
            taken = 0
            while not self._closed:
                block = pipe.read(RATE * FRAME_BYTES // 50)
                if not block:
                    return
                taken += len(block)
                with self._lock:
                    self._data += block
                    self._arrivals.append((len(self._data), time.monotonic()))
                ahead = started + taken / (RATE * FRAME_BYTES) - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)

    def size(self):
        with self._lock:
            return len(self._data)

    def left_channel_after(self, when):
        """The left channel, as 16-bit values, of what arrived after `when`."""
        with self._lock:
            first = next((end for end, at in self._arrivals if at >= when), len(self._data))
            data = bytes(self._data[first - first % FRAME_BYTES:])
        samples = array.array("f")
        samples.frombytes(data[:len(data) - len(data) % FRAME_BYTES])
        return [round(v * 32767) for v in samples[::2]]

    def close(self):
        self._closed = True


class AlsaOutputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.station = station.DemoStation(programme="tone", tone_hz=TONE_HZ)
        cls.station.start()
        cls.addClassCleanup(cls.station.close)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kmr-alsa-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.pipe = DrainedPipe(os.path.join(self.dir, "device"))
        self.addCleanup(self.pipe.close)

    def env(self, config=None):
        """No sound server, and ALSA configured with `config`: by default
        the device writing into the drained pipe."""
        conf = os.path.join(self.dir, "asound.conf")
        with open(conf, "w") as f:
            f.write(config or ('pcm.!default {\n  type file\n  slave.pcm { type null }\n'
                               f'  file "{self.pipe.path}"\n  format "raw"\n}}\n'))
        client_conf = os.path.join(self.dir, "client.conf")
        with open(client_conf, "w") as f:
            f.write("autospawn = no\n")
        runtime = os.path.join(self.dir, "run")
        os.mkdir(runtime, 0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PULSE_", "PIPEWIRE_", "DBUS_"))}
        env.update(HOME=self.dir, XDG_RUNTIME_DIR=runtime, ALSA_CONFIG_PATH=conf,
                   PULSE_SERVER="unix:" + os.path.join(self.dir, "no-server"), PULSE_CLIENTCONFIG=client_conf)
        return env

    def test_the_tone_is_played_on_the_alsa_device_and_nothing_once_stopped(self):
        driver = engine.AudioDriver(self.env())
        self.addCleanup(driver.end)
        mark = driver.mark()
        sent = time.monotonic()
        driver.play(self.station.stream_url, 1.0)
        outcome = driver.wait_outcome(15, mark)
        self.assertIsNotNone(outcome, driver.stderr.texts())
        self.assertEqual(outcome.text, "outcome: playing", driver.stderr.texts())

        def tone_heard():
            samples = self.pipe.left_channel_after(sent)
            windows = tone.blocks(samples, RATE // 2)
            return any(tone.heard(w[::3], FULL_LEVEL, TONE_HZ) for w in windows)  # 16 kHz, as recorded
        deadline = time.monotonic() + 10
        while not tone_heard() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(tone_heard(), "no half second of the tone was written to the device")

        driver.stop()
        self.assertIsNotNone(driver.wait_out("[KMR] Audio stopped", 10, mark))
        time.sleep(0.5)  # what the pipe already holds drains
        written = self.pipe.size()
        time.sleep(1.0)
        self.assertEqual(self.pipe.size(), written, "the device is still written to while stopped")
        self.assertEqual(driver.stderr.texts(), [])
        self.assertEqual(driver.quit(), 0)

    def test_a_device_another_program_holds_fails_at_once_as_busy(self):
        """Not after the opening's 5 s bound, which a blocking open of a held
        card would wait for."""
        busy = f'pcm_type.kmrbusy {{ lib "{os.environ["KMR_BUSY_PCM"]}" }}\npcm.!default {{ type kmrbusy }}\n'
        started = time.monotonic()
        driver = engine.AudioDriver(self.env(busy))
        self.addCleanup(driver.end)
        line = driver.wait_err("[KMR] Failed to open audio output: ", 10)
        self.assertIsNotNone(line, driver.stderr.texts())
        self.assertIn("busy", line.text)
        # The driver's own start on a loaded machine, far below the bound.
        self.assertLess(line.time - started, 2.5, line.text)

    def test_a_device_whose_clock_stops_is_given_up_within_a_bound_and_holds_up_no_command(self):
        wedged = (f'pcm_type.kmrwedged {{ lib "{os.environ["KMR_WEDGED_PCM"]}" }}\n'
                  'pcm.!default { type kmrwedged }\n')
        driver = engine.AudioDriver(self.env(wedged))
        self.addCleanup(driver.end)
        mark = driver.mark()
        driver.play(self.station.stream_url, 1.0)
        playing = driver.wait_outcome(15, mark)
        self.assertIsNotNone(playing, driver.stderr.texts())
        self.assertEqual(playing.text, "outcome: playing", driver.stderr.texts())
        lost = driver.wait_err(DEVICE_ERROR, 10, mark)
        self.assertIsNotNone(lost, driver.stderr.texts())
        self.assertLess(lost.time - playing.time, WEDGED_BOUND, "the wedged device was given up late")
        ended = driver.wait_out("outcome: ended", 5, mark)
        self.assertIsNotNone(ended, driver.stdout.texts())
        self.assertEqual(ended.text, "outcome: ended: the audio device reported an error and stopped")

        # The next play opens the device anew, which wedges again; a stop
        # and the end are each handled at once meanwhile.
        mark = driver.mark()
        driver.play(self.station.stream_url, 1.0)
        self.assertEqual(driver.wait_outcome(15, mark).text, "outcome: playing", driver.stderr.texts())
        stopped_at = time.monotonic()
        driver.stop()
        stopped = driver.wait_out("[KMR] Audio stopped", 10, mark)
        self.assertIsNotNone(stopped)
        self.assertLess(stopped.time - stopped_at, 1.0, "the stop waited on the device")
        quit_at = time.monotonic()
        self.assertEqual(driver.quit(), 0)
        # The output waits at most 1 s for its render thread.
        self.assertLess(time.monotonic() - quit_at, 1.0 + 1.0, "the end waited on the device")


if __name__ == "__main__":
    main()
