"""The player started before its sound server, as in a session whose
autostart wins the race with the sound server's own start: a press of play
finds no output and leaves the player stopped and OFFLINE, as any play that
cannot start does; once the server is up, the next press plays the station,
heard on the null sink, and the status reads LIVE."""

import unittest

from kmrtest import procs
from playercase import PlayerCase

OPEN_FAILED = "[KMR] Failed to open audio output: "
# What a play that cannot start leaves on the page: (status, its classes,
# the button's playing state, its title).
CANNOT_START = ("OFFLINE", ["offline"], False, "Play")


def look(state):
    return state["status"], state["statusClasses"], state["playing"], state["buttonTitle"]


class LateSoundServer(PlayerCase):
    def open_failures(self):
        return [line for line in self.drive.run.stderr().splitlines() if line.startswith(OPEN_FAILED)]

    def test_a_press_once_the_sound_server_is_up_plays_the_station_and_shows_live(self):
        # Nothing answers on the sound server's socket when the player starts,
        # and there is no ALSA device to fall back on.
        self.recorder.stop()
        self.pulse.crash()
        self.start_player(dict(self.pulse.env, ALSA_CONFIG_PATH="/dev/null", JACK_NO_START_SERVER="1"))
        self.assertTrue(procs.wait_until(lambda: len(self.open_failures()) == 1, 10), self.output())
        self.assertIn("no sound server", self.open_failures()[0])

        self.click("btn-playstop")
        self.assertTrue(procs.wait_until(lambda: len(self.open_failures()) == 2, 10),
                        "the press did not try the output again" + self.output())
        state = self.wait_page(lambda s: look(s) == CANNOT_START, "stopped and OFFLINE after the failed play")
        self.assertTrue(state["eqPaused"], "the equaliser rests while nothing plays")
        self.assertNotIn("[KMR] Connecting to stream: ", self.drive.run.stdout(), "no connection without an output")

        self.pulse.restart()
        self.recorder.start()
        self.play(30)
        state = self.wait_page(lambda s: s["status"] == "LIVE", "LIVE once the tone is heard")
        self.assertEqual(look(state), ("LIVE", ["live"], True, "Stop"))
        self.assertFalse(state["eqPaused"])
        self.assertEqual(len(self.open_failures()), 2, self.output())


if __name__ == "__main__":
    unittest.main()
