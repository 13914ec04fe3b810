"""Playing the station as a user does: play, the slider, mute, stop;
minimising, hiding and the tray's "Show Player"."""

import time
import unittest

from kmrdesktop import x11
from kmrtest import procs
from playercase import START_LINE, STREAM_URL, PlayerCase

AUDIO_LINES_OF_A_PLAY = [
    "[KMR] Connecting to stream: " + STREAM_URL,
    "[KMR] Connected! Status: 200",
    "[KMR] Stream content-type: audio/mpeg",
    "[KMR] Creating MP3 decoder...",
    "[KMR] MP3 decoder created successfully",
    "[KMR] Audio playing at volume 30%",
]


class Playback(PlayerCase):
    def test_play_slider_mute_and_stop_are_heard_and_shown(self):
        self.start_player()
        state = self.page()
        self.assertEqual((state["status"], state["playing"], state["eqPaused"], state["volume"]),
                         ("READY", False, True, "30"), state)

        self.play(30)
        state = self.page()
        self.assertEqual((state["status"], state["statusClasses"]), ("LIVE", ["live"]))
        self.assertEqual((state["buttonTitle"], state["stopShape"]), ("Stop", True))
        self.assertEqual((state["eqPaused"], state["eqPlayState"]), (False, "running"))
        first = state["eqTransform"]
        self.wait_page(lambda s: s["eqTransform"] != first, "the equaliser moving")

        with open(f"/proc/{self.drive.run.pid()}/maps") as f:
            libraries = {line.split()[-1] for line in f if "/lib" in line}
        self.assertEqual([lib for lib in libraries if "libjack" in lib or "libsndio" in lib], [],
                         "a JACK or sndio client library in the playing player")

        moved = time.monotonic()
        self.set_slider(80)
        self.wait_level(moved, 80)
        self.assertEqual(self.page()["volume"], "80")

        muted = time.monotonic()
        self.click("btn-mute")
        self.assertStopsPromptly(muted)
        state = self.page()
        self.assertEqual((state["muted"], state["miniMuted"], state["eqPaused"]), (True, True, True))

        unmuted = time.monotonic()
        self.click("btn-mute")
        self.wait_level(unmuted, 80)
        state = self.page()
        self.assertEqual((state["muted"], state["volume"], state["eqPaused"]), (False, "80", False))

        stopped = time.monotonic()
        self.click("btn-playstop")
        state = self.wait_page(lambda s: not s["playing"], "the play icon after stop")
        self.assertStopsPromptly(stopped)
        self.assertEqual((state["status"], state["buttonTitle"], state["stopShape"], state["eqPaused"]),
                         ("READY", "Play", False, True))

        lines = self.drive.run.stdout().splitlines()
        self.assertEqual(lines.count(START_LINE), 1, lines)
        audio = [line for line in lines if line.startswith("[KMR] ") and line != START_LINE
                 and not line.startswith("[KMR] Rendering: ")]
        self.assertEqual(audio, AUDIO_LINES_OF_A_PLAY + ["[KMR] Audio stopped"], lines)

    def test_keys_on_the_window_play_step_the_volume_mute_and_stop(self):
        self.start_player()
        window = self.window()
        steps = [  # key, volume heard afterwards, what the page shows
            ("space", 30, lambda s: s["playing"] and s["status"] == "LIVE"),
            ("Up", 35, lambda s: s["volume"] == "35" and not s["muted"]),
            ("m", 0, lambda s: s["muted"] and s["volume"] == "0"),
            ("M", 35, lambda s: not s["muted"] and s["volume"] == "35"),
            ("Down", 30, lambda s: s["volume"] == "30"),
            ("space", 0, lambda s: not s["playing"] and s["status"] == "READY"),
        ]
        for key, volume, shown in steps:
            with self.subTest(key=key):
                pressed = time.monotonic()
                x11.press_key(self.display, window, key)
                self.wait_page(shown, f"the page after {key}")
                if volume == 0:
                    self.assertStopsPromptly(pressed)
                else:
                    self.wait_level(pressed, volume)

    def test_minimised_keeps_playing_and_show_player_brings_a_minimised_or_hidden_window_back(self):
        session = self.start_player()
        item, _ = session.tray_item()
        self.assertIsNotNone(item, "no tray item" + self.output())
        window = self.window()
        self.play(30)

        self.click_in_page("btn-minimize")
        self.assertTrue(procs.wait_until(lambda: "_NET_WM_STATE_HIDDEN" in self.net_wm_state(window), 10),
                        self.net_wm_state(window))
        self.assertHeardFor(30, 3)

        item.click("Show Player")  # restores the minimised window, in front, with the focus
        self.assertTrue(procs.wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in self.net_wm_state(window), 10),
                        "Show Player left the window minimised: " + self.net_wm_state(window))
        self.assertTrue(procs.wait_until(lambda: x11.active_window(self.display) == int(window, 16), 10),
                        "Show Player did not give the window the focus")
        self.assertHeardFor(30, 1)

        self.assertIsNone(self.driver.execute_async_script(
            "const done = arguments[0];"
            "__BRIDGE__.currentWindow().hide().then(() => done(null), e => done(String(e)));"))
        self.assertTrue(procs.wait_until(lambda: not x11.is_viewable(self.display, window), 10),
                        "the window is still viewable after hide")
        item.click("Show Player")
        self.assertTrue(procs.wait_until(lambda: x11.is_viewable(self.display, window), 10),
                        "Show Player did not bring the hidden window back")
        self.assertHeardFor(30, 1)


if __name__ == "__main__":
    unittest.main()
