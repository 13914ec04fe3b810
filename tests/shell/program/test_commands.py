"""The page commands through the real program's bridge (`__BRIDGE__.invoke`
in its own page, driven over WebDriver), with an audio thread that runs (a
private PulseAudio null sink) and with one that has no output (no sound server),
and the `audio-state` event that reports what became of a play."""

import unittest

from kmrtest import procs, servers
from kmrtest.pulse import PulseServer
from kmrtest.station import DemoStation
from kmrdesktop.player import ProgramSession, built_version
from shellcase import PROGRAM, START_LINE, DesktopCase

VERSION = built_version()
CLOSED = "sending on a closed channel"

# Rejections of the bridge itself, for calls the command handler refuses.
ARGUMENT_ROWS = [
    ("play with a string volume", "audio_play", {"url": "http://127.0.0.1:9/stream", "volume": "0.5"},
     "invalid args `volume` for command `audio_play`: expected a number, found string"),
    ("play without url", "audio_play", {"volume": 0.5},
     "invalid args `url` for command `audio_play`: missing required key"),
    ("play reads url first", "audio_play", {"url": 7, "volume": "x"},
     "invalid args `url` for command `audio_play`: expected a string, found number"),
    ("volume without volume", "audio_set_volume", {},
     "invalid args `volume` for command `audio_set_volume`: missing required key"),
    ("name in other case", "Audio_Play", {"url": "http://127.0.0.1:9/stream", "volume": 0.5},
     "unknown command Audio_Play"),
    ("unknown name", "audio_pause", {}, "unknown command audio_pause"),
]


def record_audio_states(case):
    """Listens to the page's audio-state events for the rest of `case`'s
    test; returns a function giving those received so far."""
    driver = case.drive.driver
    driver.execute_async_script(
        """const done = arguments[0];
           window.kmrStates = [];
           Promise.resolve(__BRIDGE__.listen("audio-state", p => window.kmrStates.push(p)))
             .then(unlisten => { window.kmrUnlisten = unlisten; done(); });""")
    case.addCleanup(driver.execute_script, "window.kmrUnlisten();")
    return lambda: driver.execute_script("return window.kmrStates;")


class DrivenProgram(DesktopCase):
    """One program per class, started through WebDriver; `sound` is the
    audio environment of the class."""

    window_manager = False
    sound_server = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        sound = cls.enterClassContext(PulseServer()).env if cls.sound_server else None
        session = cls.enterClassContext(ProgramSession(cls.display, PROGRAM, sound))
        cls.drive = session.drive()
        if not procs.wait_until(lambda: START_LINE in cls.drive.run.stdout(), 20):
            raise RuntimeError("no start line:\n" + cls.drive.run.stderr())

    def check_rows(self, rows):
        for label, name, args, expected in rows:
            with self.subTest(label):
                self.assertEqual(self.drive.invoke(name, args), expected)


class CommandsWithAudio(DrivenProgram):
    sound_server = True

    def test_commands_answer_as_listed(self):
        refused = servers.refused_url()
        self.check_rows([
            ("version", "get_version", {}, ("ok", VERSION)),
            ("version with other arguments", "get_version", {"url": 1, "volume": "x"}, ("ok", VERSION)),
            ("play an unreachable url", "audio_play", {"url": refused, "volume": 0.3}, ("ok", None)),
            ("play with an integer volume", "audio_play", {"url": refused, "volume": 1}, ("ok", None)),
            ("play an empty url", "audio_play", {"url": "", "volume": 0.3}, ("ok", None)),
            ("volume above 1", "audio_set_volume", {"volume": 1.5}, ("ok", None)),
            ("stop", "audio_stop", {}, ("ok", None)),
            ("stop again", "audio_stop", {}, ("ok", None)),
        ] + [(label, name, args, ("error", text)) for label, name, args, text in ARGUMENT_ROWS])

    def test_a_refused_play_reaches_the_page_as_a_failed_audio_state_after_its_answer(self):
        result = self.drive.driver.execute_async_script(
            """const [url, done] = arguments;
               const events = [];
               Promise.resolve(__BRIDGE__.listen("audio-state", p => events.push(p))).then(unlisten =>
                 __BRIDGE__.invoke("audio_play", {url, volume: 0.3}).then(answer => {
                   const atAnswer = events.length;
                   const started = Date.now();
                   (function poll() {
                     if (events.length || Date.now() - started > 15000) {
                       unlisten();
                       done({answer, atAnswer, events});
                     } else {
                       setTimeout(poll, 20);
                     }
                   })();
                 }, error => done({error})));""",
            servers.refused_url())
        self.assertNotIn("error", result)
        self.assertIsNone(result["answer"])
        self.assertEqual(result["atAnswer"], 0, "the event came before the play's answer")
        self.assertEqual(len(result["events"]), 1, result)
        event = result["events"][0]
        self.assertEqual(sorted(event), ["reason", "state"])
        self.assertEqual(event["state"], "failed")
        self.assertIsInstance(event["reason"], str)
        self.assertTrue(event["reason"])

    def test_an_unsubscribed_listener_gets_no_more_audio_states(self):
        result = self.drive.driver.execute_async_script(
            """const [url, done] = arguments;
               const kept = [], dropped = [];
               Promise.all([
                 Promise.resolve(__BRIDGE__.listen("audio-state", p => kept.push(p))),
                 Promise.resolve(__BRIDGE__.listen("audio-state", p => dropped.push(p))),
               ]).then(([unlistenKept, unlistenDropped]) => {
                 unlistenDropped();
                 return __BRIDGE__.invoke("audio_play", {url, volume: 0.3}).then(() => {
                   const started = Date.now();
                   (function poll() {
                     if (kept.length || Date.now() - started > 15000) {
                       setTimeout(() => { unlistenKept(); done({kept, dropped}); }, 300);
                     } else {
                       setTimeout(poll, 20);
                     }
                   })();
                 });
               }).catch(error => done({error: String(error)}));""",
            servers.refused_url())
        self.assertNotIn("error", result)
        self.assertEqual([e["state"] for e in result["kept"]], ["failed"])
        self.assertEqual(result["dropped"], [])


    def test_a_live_stream_reports_playing_and_then_ended_when_its_server_dies(self):
        states = record_audio_states(self)
        with DemoStation() as station:
            self.assertEqual(self.drive.invoke("audio_play", {"url": station.stream_url, "volume": 0.3}),
                             ("ok", None))
            self.assertTrue(procs.wait_until(states, 20), "no audio-state for a live stream")
            self.assertEqual(states()[0]["state"], "playing", states())
            station.kill_server()
            self.assertTrue(procs.wait_until(lambda: len(states()) > 1, 45, 0.2),
                            "no audio-state after the server died")
        self.assertEqual([s["state"] for s in states()], ["playing", "ended"], states())
        self.assertIsInstance(states()[1]["reason"], str)
        self.assertEqual(self.drive.invoke("audio_stop", {}), ("ok", None))


class CommandsWithoutSound(DrivenProgram):
    sound_server = False

    def test_audio_commands_are_taken_and_each_play_fails_with_the_outputs_reason(self):
        # With no output device the audio thread serves on, and each play
        # tries to open the output again.
        states = record_audio_states(self)
        rows = [
            ("stop", "audio_stop", {}, ("ok", None)),
            ("volume", "audio_set_volume", {"volume": 0.3}, ("ok", None)),
            ("play", "audio_play", {"url": "http://127.0.0.1:9/stream", "volume": 0.3}, ("ok", None)),
            ("version", "get_version", {}, ("ok", VERSION)),
        ]
        for play in (1, 2):
            self.check_rows(rows)
            self.assertTrue(procs.wait_until(lambda: len(states()) >= play, 20),
                            f"no audio-state for play {play}: {states()}\n" + self.drive.run.stderr())
        self.assertEqual([s["state"] for s in states()], ["failed", "failed"], states())
        for state in states():
            self.assertIn("no sound server", state["reason"])
        failures = [line for line in self.drive.run.stderr().splitlines()
                    if line.startswith("[KMR] Failed to open audio output: ")]
        self.assertEqual(len(failures), 3, "at start and for each play:\n" + self.drive.run.stderr())
        self.assertNotIn(CLOSED, self.drive.run.stderr())
        self.check_rows([(label, name, args, ("error", text)) for label, name, args, text in ARGUMENT_ROWS])


if __name__ == "__main__":
    unittest.main()
