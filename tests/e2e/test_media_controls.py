"""The desktop's media controls driving the real program, through playerctl
(Debian's MPRIS client) on the program's private session bus: play, volume,
pause and stop are heard at the sink and shown by the page; the metadata
follows the feed as the page shows it; the window's own buttons reach the
clients; two instances are listed and each is controlled alone; the session
bus ending under a playing player leaves it playing."""

import time
import unittest

from kmrdesktop import mpris
from kmrtest import procs
from playercase import PROGRAM, PlayerCase

PLAYER = "kalimora"
METADATA_FORMAT = "{{mpris:trackid}}|{{xesam:artist}}|{{xesam:title}}|{{xesam:album}}"


class MediaControls(PlayerCase):
    # The feed moves on while a test watches (the page reads it every 10 s).
    track_seconds = 6

    def start(self):
        """The program with its page loaded and its player on the bus."""
        session = self.start_player()
        self.bus = session.bus.address
        self.assertEqual(mpris.wait_for_players(self.bus, [PLAYER]), [PLAYER], self.output())
        return session

    def ctl(self, *args, player=PLAYER):
        status, out, err = mpris.playerctl(self.bus, *args, player=player)
        self.assertEqual(status, 0, f"playerctl {' '.join(args)}: {err}" + self.output())
        return out

    def wait_ctl(self, expected, *args, player=PLAYER):
        """Waits until `playerctl args` prints `expected`."""
        got = procs.wait_until(lambda: self.ctl(*args, player=player) == expected, 10, 0.2)
        self.assertTrue(got, f"playerctl {' '.join(args)}: {self.ctl(*args, player=player)!r}, "
                             f"expected {expected!r}")

    def slider(self):
        return self.driver.execute_script('return document.getElementById("volume-slider").value;')

    def test_play_volume_pause_and_stop_are_heard_and_shown(self):
        self.start()
        self.assertEqual(self.ctl("status"), "Stopped")

        pressed = time.monotonic()
        self.ctl("play")
        state = self.wait_page(lambda s: s["playing"], "the stop icon after playerctl play")
        self.assertEqual((state["status"], state["buttonTitle"]), ("LIVE", "Stop"))
        self.wait_level(pressed, 30)
        self.wait_ctl("Playing", "status")

        moved = time.monotonic()
        self.ctl("volume", "0.5")
        self.wait_page(lambda s: s["volume"] == "50", "volume 50 after playerctl volume 0.5")
        self.assertEqual(self.slider(), "50")
        self.wait_level(moved, 50)
        self.wait_ctl("0.500000", "volume")

        # The stream has no pause: pause stops it as stop does.
        for command in ("pause", "stop"):
            with self.subTest(command=command):
                self.ctl("play")
                self.wait_page(lambda s: s["playing"], "playing again")
                self.wait_level(time.monotonic(), 50)
                self.assert_stops(command)

        pressed = time.monotonic()
        self.ctl("play-pause")
        self.wait_page(lambda s: s["playing"], "playing after play-pause")
        self.wait_level(pressed, 50)
        self.wait_ctl("Playing", "status")
        self.assert_stops("play-pause")

    def assert_stops(self, command):
        """`playerctl command` silences the player and the page shows READY."""
        stopped = time.monotonic()
        self.ctl(command)
        self.assertStopsPromptly(stopped)
        state = self.wait_page(lambda s: not s["playing"], f"the play icon after {command}")
        self.assertEqual(state["status"], "READY")
        self.wait_ctl("Stopped", "status")

    def test_metadata_follows_the_feed_as_the_page_shows_it(self):
        self.start()

        def shown_by_both():
            state = self.page()
            if state["title"] == "Waiting for data...":
                return None
            track, artist, title, album = self.ctl("metadata", "--format", METADATA_FORMAT).split("|")
            if (artist, title, album) != (state["artist"], state["title"], state["segment"]):
                return None
            return track, title

        first = procs.wait_until(shown_by_both, 20, 0.3)
        self.assertTrue(first, f"playerctl metadata {self.ctl('metadata')!r} never matched the page "
                               f"{self.page()}")
        def next_track():
            now = shown_by_both()
            return now if now and now[1] != first[1] else None

        following = procs.wait_until(next_track, 40, 0.3)
        self.assertTrue(following, "the metadata did not follow the feed to its next track")
        self.assertNotEqual(following[0], first[0], "the track id stayed when the track changed")
        self.assertTrue(self.ctl("metadata", "mpris:artUrl").startswith("file:///"))

    def test_the_windows_own_buttons_reach_the_clients(self):
        self.start()
        with mpris.Follow(self.bus, PLAYER, "status") as status, \
                mpris.Follow(self.bus, PLAYER, "volume") as volume:
            steps = [
                (status, "Playing", lambda: self.click("btn-playstop")),
                (volume, "0.700000", lambda: self.set_slider(70)),
                (volume, "0.000000", lambda: self.click("btn-mute")),
                (volume, "0.700000", lambda: self.click("btn-mute")),
                (status, "Stopped", lambda: self.click("btn-playstop")),
            ]
            for follow, line, press in steps:
                start = len(follow.lines)
                press()
                self.assertTrue(follow.wait_for(line, start),
                                f"no {line!r} after a press; playerctl printed {follow.lines[start:]}")

    def test_two_instances_are_listed_and_each_is_controlled_alone(self):
        session = self.start()
        # Started directly, as a listener starts it, without "--automation".
        second = session.launch(name="second", program=PROGRAM)
        instance = f"{PLAYER}.instance{second.proc.pid}"
        self.assertEqual(sorted(mpris.wait_for_players(self.bus, [PLAYER, instance])),
                         sorted([PLAYER, instance]), second.stderr())
        first = mpris.MediaPlayer(self.bus, PLAYER)
        self.addCleanup(first.close)

        pressed = time.monotonic()
        self.ctl("play", player=instance)
        self.wait_level(pressed, 30)
        self.wait_ctl("Playing", "status", player=instance)
        self.assertEqual(first.properties(mpris.PLAYER_IFACE)["PlaybackStatus"], "Stopped")
        self.assertFalse(self.page()["playing"], "the first instance played too")

        self.ctl("volume", "0.8", player=instance)
        self.wait_ctl("0.800000", "volume", player=instance)
        self.assertEqual(first.properties(mpris.PLAYER_IFACE)["Volume"], 0.3)
        self.assertEqual(self.slider(), "30")

        stopped = time.monotonic()
        self.ctl("stop", player=instance)
        self.assertStopsPromptly(stopped)

        # The first, picked by its name with the instance left out.
        pressed = time.monotonic()
        self.ctl(f"--ignore-player={instance}", "play")
        self.wait_page(lambda s: s["playing"], "the first instance playing")
        self.wait_level(pressed, 30)
        self.wait_ctl("Stopped", "status", player=instance)
        self.assertIsNone(second.wait(0.1), second.stderr())

    def test_the_session_bus_ending_leaves_the_player_playing_and_controllable(self):
        session = self.start()
        self.play(30)
        self.wait_ctl("Playing", "status")

        session.bus.proc.end()
        self.assertIsNone(self.drive.run.wait_status(3), "the player ended with its session bus" + self.output())
        self.assertHeardFor(30, 3)
        # The page, the media controls' status updates included, goes on.
        moved = time.monotonic()
        self.set_slider(60)
        self.wait_level(moved, 60)
        told = time.monotonic()
        self.click("btn-playstop")
        self.assertStopsPromptly(told)
        self.assertEqual(self.page()["status"], "READY")
        self.assertIsNone(self.drive.run.wait_status(0.5), self.output())


if __name__ == "__main__":
    unittest.main()
