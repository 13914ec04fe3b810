"""What the player shows from the now-playing feed, in the full player and
in the compact strip, and the two display modes' windows."""

import json
import time
import unittest
import urllib.request

from kmrtest import procs
from playercase import FEED_PORT, PlayerCase


def feed_document():
    with urllib.request.urlopen(f"http://127.0.0.1:{FEED_PORT}/nowplaying.json", timeout=5) as r:
        return json.load(r)


def stars(rating):
    """The star row's text for a whole rating from 0 to 10."""
    full, half = divmod(rating, 2)
    return "★" * full + "⯪" * half + "☆" * (5 - full - half)


def shown_track(state):
    return state["artist"], state["title"]


class NowPlaying(PlayerCase):
    track_seconds = 12  # the feed moves on while a test watches

    def wait_for_document(self, what, timeout=25):
        """Waits until the page shows the feed's current track; returns the
        feed document it shows."""
        def shown():
            doc = feed_document()
            state = self.page()
            return (doc, state) if shown_track(state) == (doc["artist"], doc["title"]) else None
        found = procs.wait_until(shown, timeout, 0.2)
        if not found:
            self.fail(f"{what}: page shows {self.page()}, feed has {feed_document()}" + self.output())
        return found

    def assertShows(self, doc, state):
        self.assertEqual(
            (state["next"], state["stars"], state["segment"], state["miniTrack"]),
            (f"{doc['next_artist']} — {doc['next_title']}", stars(doc["rating"]), doc["segment"],
             f"{doc['artist']} — {doc['title']}"))

    def test_texts_come_from_the_feed_and_follow_its_changes(self):
        self.start_player()
        first, state = self.wait_for_document("the first feed read")
        self.assertShows(first, state)

        def changed():
            doc = feed_document()
            return doc if (doc["artist"], doc["title"]) != (first["artist"], first["title"]) else None
        self.assertTrue(procs.wait_until(changed, self.track_seconds + 5, 0.5), "the feed never moved on")
        second, state = self.wait_for_document("the next track after the feed changed", timeout=15)
        self.assertNotEqual(shown_track(state), (first["artist"], first["title"]))
        self.assertShows(second, state)

    def test_compact_strip_and_back_to_the_full_player(self):
        self.start_player()
        window = self.window()
        self.wait_for_document("the first feed read")
        self.play(30)
        self.assertEqual(self.window_size(window), (400, 460))
        self.assertNotIn("_NET_WM_STATE_ABOVE", self.net_wm_state(window))

        self.click("btn-mini")
        self.assertTrue(procs.wait_until(lambda: self.window_size(window) == (360, 48), 10),
                        f"compact window is {self.window_size(window)}")
        self.assertTrue(procs.wait_until(lambda: "_NET_WM_STATE_ABOVE" in self.net_wm_state(window), 10),
                        self.net_wm_state(window))
        state = self.page()
        self.assertEqual((state["fullDisplay"], state["miniDisplay"]), ("none", "block"))
        self.assertEqual(state["miniTrack"], f"{state['artist']} — {state['title']}")
        self.assertFalse(state["miniMuted"])
        time.sleep(0.5)  # let the strip's first frames settle for the picture
        self.screenshot("app-compact.png")

        muted = time.monotonic()
        self.click("mini-mute")
        self.assertStopsPromptly(muted)
        self.assertTrue(self.page()["miniMuted"])
        unmuted = time.monotonic()
        self.click("mini-mute")
        self.wait_level(unmuted, 30)
        before = self.page()

        self.click("mini-expand")
        self.assertTrue(procs.wait_until(lambda: self.window_size(window) == (400, 460), 10),
                        f"full window is {self.window_size(window)}")
        self.assertTrue(procs.wait_until(lambda: "_NET_WM_STATE_ABOVE" not in self.net_wm_state(window), 10),
                        self.net_wm_state(window))
        after = self.page()
        self.assertEqual((after["fullDisplay"], after["miniDisplay"]), ("flex", "none"))
        kept = ("status", "playing", "eqPaused", "eqPlayState", "volume", "muted", "artist", "title",
                "next", "stars", "segment", "miniTrack")
        self.assertEqual({k: after[k] for k in kept}, {k: before[k] for k in kept})
        self.assertEqual((after["status"], after["eqPaused"]), ("LIVE", False))
        time.sleep(0.5)
        self.screenshot("app-full.png")


class StationDown(PlayerCase):
    with_station = False

    def test_with_the_feed_port_closed_the_status_is_offline_and_the_texts_wait(self):
        self.start_player()
        state = self.page()
        self.assertEqual((state["status"], state["statusClasses"]), ("OFFLINE", ["offline"]))
        self.assertEqual((state["artist"], state["title"], state["miniTrack"]),
                         ("—", "Waiting for data...", "—"), state)


if __name__ == "__main__":
    unittest.main()
