"""Without any usable output device (no sound server, ALSA configured with no
devices) the audio thread ends at start and every command fails to send."""

import os
import shutil
import tempfile
import unittest

from engine_case import main
from kmrtest import engine, procs, servers

CLOSED = "sending on a closed channel"


class NoOutputDeviceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kmr-nodevice-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def isolated_env(self):
        runtime = os.path.join(self.dir, "run")
        os.mkdir(runtime, 0o700)
        alsa_conf = os.path.join(self.dir, "alsa.conf")
        client_conf = os.path.join(self.dir, "client.conf")
        open(alsa_conf, "w").close()
        with open(client_conf, "w") as f:
            f.write("autospawn = no\n")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PULSE_", "PIPEWIRE_", "JACK_", "DBUS_"))}
        env.update(HOME=self.dir, XDG_RUNTIME_DIR=runtime, ALSA_CONFIG_PATH=alsa_conf,
                   PULSE_SERVER="unix:" + os.path.join(self.dir, "nowhere"),
                   PULSE_CLIENTCONFIG=client_conf, JACK_NO_START_SERVER="1")
        return env

    def test_every_command_fails_with_its_closed_channel_text(self):
        driver = engine.AudioDriver(self.isolated_env())
        self.addCleanup(driver.end)
        failure = driver.wait_err("[KMR] Failed to open audio output: ")
        self.assertIsNotNone(failure, driver.stderr.texts())
        self.assertTrue(failure.text[len("[KMR] Failed to open audio output: "):].strip())
        # The thread writes its line just before it lets go of the channel:
        # probe with volume commands until a send fails.
        def closed():
            mark = driver.mark()
            driver.volume(0.5)
            return driver.wait_err(f"Failed to send volume command: {CLOSED}", 0.1, mark)
        self.assertTrue(procs.wait_until(closed, 10, 0), driver.stderr.texts())
        mark = driver.mark()
        driver.play(servers.refused_url(), 0.3)
        driver.stop()
        driver.volume(0.5)
        expected = [f"Failed to send play command: {CLOSED}",
                    f"Failed to send stop command: {CLOSED}",
                    f"Failed to send volume command: {CLOSED}"]
        self.assertIsNotNone(driver.wait_err(expected[-1], mark=mark), driver.stderr.texts())
        self.assertEqual(driver.stderr.texts()[mark[1]:], expected)
        self.assertEqual(driver.quit(), 0)
        self.assertEqual(driver.stdout.texts(), [], "no message is ever handled")


if __name__ == "__main__":
    main()
