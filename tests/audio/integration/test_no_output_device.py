"""Without any usable output device (no sound server, ALSA configured with no
devices or with none but plugins) the engine says so at once, without trying
JACK or sndio, and an opening that hangs (a sound server that accepts and
never answers) fails at its bound. Its commands are still taken: each play
tries the output again and fails with the output's reason."""

import os
import shutil
import socket
import tempfile
import threading
import time
import unittest

from engine_case import main
from kmrtest import engine, procs, servers

OPEN_FAILED = "[KMR] Failed to open audio output: "
OPEN_BOUND = 5.0  # seconds the engine gives an opening
# What a start with no device may take: the driver's own start-up on a
# loaded machine, far below the bound of an opening that hangs.
AT_ONCE = 2.5
# An ALSA configuration that names only plugins, each with a hint so that
# a listing of the devices shows it, and no sound card: a JACK plugin (whose
# opening starts a JACK client) and a null one (which would open, and play
# into nothing). No "default" device either.
PLUGINS_ONLY = """\
pcm.jack {
    type jack
    playback_ports {
        0 system:playback_1
        1 system:playback_2
    }
    hint {
        show on
        description "JACK Audio Connection Kit"
    }
}
pcm.null {
    type null
    hint {
        show on
        description "Discard all samples"
    }
}
"""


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

    def start_driver(self, env):
        driver = engine.AudioDriver(env)
        self.addCleanup(driver.end)
        return driver, time.monotonic()

    def test_no_device_is_reported_at_once_without_trying_jack_or_sndio(self):
        # Stand-ins that hang like a JACK client on a stale server, in front
        # of the real libraries: reaching either would hold the opening. Both
        # with no ALSA devices and with an ALSA configuration whose only
        # devices are a JACK plugin and a null plugin: neither is a sound
        # card's, so neither may be opened (the null one would open at once,
        # and the start would report no failure).
        no_devices = self.isolated_env()
        plugins_conf = os.path.join(self.dir, "plugins-only.conf")
        with open(plugins_conf, "w") as f:
            f.write(PLUGINS_ONLY)
        plugins_only = dict(no_devices, ALSA_CONFIG_PATH=plugins_conf)
        for alsa, env in (("none", no_devices), ("plugins only", plugins_only)):
            with self.subTest(alsa=alsa):
                self.check_reported_at_once_without_jack_or_sndio(env)

    def check_reported_at_once_without_jack_or_sndio(self, env):
        log = os.path.join(self.dir, "standins.log")
        env = dict(env, LD_PRELOAD=os.environ["KMR_HANGING_SERVERS"], KMR_STANDIN_LOG=log)
        driver, started = self.start_driver(env)
        failure = driver.wait_err(OPEN_FAILED, OPEN_BOUND + 5)
        self.assertIsNotNone(failure, driver.stderr.texts())
        self.assertLess(failure.time - started, AT_ONCE, failure.text)
        self.assertNotIn("did not finish", failure.text)
        self.assertFalse(os.path.exists(log), "a JACK or sndio client was opened")
        self.assertEqual(driver.quit(), 0)

    def test_a_sound_server_that_never_answers_fails_at_the_bound_and_the_driver_still_exits(self):
        path = os.path.join(self.dir, "mute-server")
        server = socket.socket(socket.AF_UNIX)
        server.bind(path)
        server.listen(8)
        self.addCleanup(server.close)
        held = []
        self.addCleanup(lambda: [c.close() for c in held])

        def accept_and_hold():
            while True:
                try:
                    held.append(server.accept()[0])
                except OSError:
                    return
        threading.Thread(target=accept_and_hold, daemon=True).start()

        driver, started = self.start_driver(dict(self.isolated_env(), PULSE_SERVER="unix:" + path))
        failure = driver.wait_err(OPEN_FAILED, OPEN_BOUND + 10)
        self.assertIsNotNone(failure, driver.stderr.texts())
        self.assertEqual(failure.text, OPEN_FAILED + "opening the output did not finish within 5000 ms")
        self.assertLess(failure.time - started, OPEN_BOUND + AT_ONCE)
        self.assertTrue(held, "the engine never connected to the server")
        self.assertEqual(driver.quit(timeout=5), 0, "the driver did not exit when its input ended")

    def test_commands_are_taken_and_each_play_fails_with_the_outputs_reason(self):
        driver, _ = self.start_driver(self.isolated_env())
        failure = driver.wait_err(OPEN_FAILED)
        self.assertIsNotNone(failure, driver.stderr.texts())
        reason = failure.text[len(OPEN_FAILED):]
        self.assertIn("no sound server", reason)
        self.assertIn("ALSA", reason)
        mark = driver.mark()
        driver.stop()
        driver.volume(0.5)
        for _ in range(2):
            driver.play(servers.refused_url(), 0.3)
        self.assertTrue(procs.wait_until(lambda: len(driver.stdout.texts()) >= mark[0] + 3
                                         and len(driver.stderr.texts()) >= mark[1] + 2, 2 * OPEN_BOUND),
                        driver.describe())
        # No connection is tried without an output: the station is spared.
        self.assertEqual(driver.stdout.texts()[mark[0]:],
                         ["[KMR] Audio stopped", f"outcome: failed: {reason}", f"outcome: failed: {reason}"])
        self.assertEqual(driver.stderr.texts()[mark[1]:], [failure.text, failure.text])
        self.assertEqual(driver.quit(), 0)
        self.assertEqual(driver.stdout.texts()[mark[0] + 3:],
                         ["[KMR] Audio channel closed, shutting down audio thread"])


if __name__ == "__main__":
    main()
