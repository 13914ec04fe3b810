"""The real program in the desktop's media controls, without sound: its MPRIS
player on the private session bus (names, properties, methods, Raise and
Quit), "Show Player" and Raise on a minimised window, and a start without a
session bus. What is heard and shown while playing is in tests/e2e."""

import os
import unittest

import dbus

from kmrdesktop import mpris, x11
from kmrdesktop.driver import DriverSession
from kmrtest import procs
from shellcase import PROGRAM, START_LINE, DesktopCase

ART_SUFFIX = "/icons/hicolor/256x256/apps/com.kalimora.player.png"


class MediaPlayerOnTheBus(DesktopCase):
    def start(self, session, name=None):
        run = session.launch(name=name)
        self.assertTrue(procs.wait_until(lambda: START_LINE in run.stdout(), 20), run.stderr())
        return run

    def player(self, session, name="kalimora"):
        player = mpris.MediaPlayer(session.bus.address, name)
        self.addCleanup(player.close)
        return player

    def test_the_player_describes_itself_as_a_live_stream(self):
        session = self.session()
        run = self.start(session)
        self.assertEqual(mpris.wait_for_players(session.bus.address, ["kalimora"]), ["kalimora"],
                         run.stderr())
        player = self.player(session)

        self.assertEqual(dict(player.properties(mpris.ROOT_IFACE)), {
            "CanQuit": True, "CanRaise": True, "HasTrackList": False,
            "Identity": "Kalimora Player", "DesktopEntry": "com.kalimora.player",
            "SupportedUriSchemes": [], "SupportedMimeTypes": []})
        # The page reports its start-up volume, 30.
        self.assertTrue(procs.wait_until(
            lambda: player.properties(mpris.PLAYER_IFACE)["Volume"] == 0.3, 15),
            player.properties(mpris.PLAYER_IFACE))
        props = player.properties(mpris.PLAYER_IFACE)
        metadata = props.pop("Metadata")
        self.assertEqual(dict(props), {
            "PlaybackStatus": "Stopped", "Rate": 1.0, "MinimumRate": 1.0, "MaximumRate": 1.0,
            "Volume": 0.3, "Position": 0,
            "CanGoNext": False, "CanGoPrevious": False, "CanSeek": False,
            "CanPlay": True, "CanPause": True, "CanControl": True})
        self.assertIsInstance(metadata["mpris:trackid"], dbus.ObjectPath)
        self.assertFalse(str(metadata["mpris:trackid"]).startswith("/org/mpris"), metadata)
        self.assertTrue(metadata["mpris:artUrl"].startswith("file:///"), metadata)
        self.assertTrue(metadata["mpris:artUrl"].endswith(ART_SUFFIX), metadata)

        # A live stream: moving in it does nothing, and it opens nothing else.
        for method, args in (("Next", ()), ("Previous", ()), ("Seek", (dbus.Int64(10_000_000),)),
                             ("SetPosition", (dbus.ObjectPath(str(metadata["mpris:trackid"])), dbus.Int64(0)))):
            with self.subTest(method=method):
                player.call(mpris.PLAYER_IFACE, method, *args)
        with self.assertRaises(dbus.exceptions.DBusException) as refused:
            player.call(mpris.PLAYER_IFACE, "OpenUri", "http://127.0.0.1:1/other.mp3")
        self.assertEqual(refused.exception.get_dbus_name(), "org.freedesktop.DBus.Error.NotSupported")
        with self.assertRaises(dbus.exceptions.DBusException):
            player.set(mpris.ROOT_IFACE, "Identity", "Other Player")
        after = player.properties(mpris.PLAYER_IFACE)
        self.assertEqual((after["PlaybackStatus"], after["Position"], after["Metadata"]["mpris:trackid"]),
                         ("Stopped", 0, metadata["mpris:trackid"]))
        self.assertEqual(player.properties(mpris.ROOT_IFACE)["Identity"], "Kalimora Player")
        self.assertIsNone(run.wait(0.2), run.stderr())

    def test_quit_ends_the_program_with_0(self):
        session = self.session()
        run = self.start(session)
        mpris.wait_for_players(session.bus.address, ["kalimora"])
        self.player(session).call(mpris.ROOT_IFACE, "Quit")
        self.assertExits(run.wait, 0, "after Quit", run.stderr)

    def test_a_second_instance_takes_its_instance_name_and_each_quits_alone(self):
        session = self.session()
        first = self.start(session, name="first")
        second = self.start(session, name="second")
        instance = f"kalimora.instance{second.proc.pid}"
        self.assertEqual(sorted(mpris.wait_for_players(session.bus.address, ["kalimora", instance])),
                         sorted(["kalimora", instance]), second.stderr())

        self.player(session, instance).call(mpris.ROOT_IFACE, "Quit")
        self.assertExits(second.wait, 0, "second after its Quit", second.stderr)
        self.assertIsNone(first.wait(0.5), "the first ended with the second:\n" + first.stderr())
        self.assertEqual(mpris.wait_for_players(session.bus.address, ["kalimora"]), ["kalimora"])

    def test_show_player_and_raise_restore_a_minimised_window_and_focus_it(self):
        session = self.session()
        run = self.start(session)
        item, _ = session.tray_item()
        self.assertIsNotNone(item, run.stderr())
        mpris.wait_for_players(session.bus.address, ["kalimora"])
        player = self.player(session)
        window = procs.wait_until(lambda: x11.windows_of(self.display, run.proc.pid), 10)[0]

        for how, show in (("Show Player", lambda: item.click("Show Player")),
                          ("Raise", lambda: player.call(mpris.ROOT_IFACE, "Raise"))):
            with self.subTest(how=how):
                x11.minimise(self.display, window)
                self.assertTrue(procs.wait_until(lambda: x11.is_minimised(self.display, window), 10),
                                "the window manager did not minimise the window")
                show()
                self.assertTrue(procs.wait_until(lambda: not x11.is_minimised(self.display, window)
                                                 and x11.is_viewable(self.display, window), 10),
                                f"{how} left the window minimised")
                self.assertTrue(procs.wait_until(
                    lambda: x11.active_window(self.display) == int(window, 16), 10),
                    f"{how} did not give the window the focus")


class NoSessionBus(DesktopCase):
    def test_the_player_runs_and_says_once_that_it_has_no_media_controls(self):
        session = self.session()
        env = dict(session.env, DBUS_SESSION_BUS_ADDRESS="unix:path=" +
                   os.path.join(session.dir, "no-bus"))
        # Driven, so that what the keys did to the page can be read.
        drive = self.enterContext(DriverSession(PROGRAM, env, session.dir))
        run = drive.run
        self.assertTrue(procs.wait_until(lambda: START_LINE in run.stdout(), 30), run.stderr())

        def said():
            return [line for line in run.stderr().splitlines() if "media controls" in line]
        # Said when the page first reports what it shows.
        self.assertTrue(procs.wait_until(said, 20), run.stderr())
        self.assertTrue(said()[0].startswith("[KMR] No media controls: no session bus"), said())

        # Further reports (each volume step is one) say nothing more.
        windows = procs.wait_until(lambda: x11.windows_of(self.display, run.pid()), 10)
        self.assertTrue(windows, run.stderr())
        for _ in range(3):
            x11.press_key(self.display, windows[0], "Up")
        def volume():
            return drive.driver.execute_script('return document.getElementById("volume-value").textContent;')
        self.assertTrue(procs.wait_until(lambda: volume() == "45", 10), f"volume {volume()} after three steps up")
        x11.close_by_window_manager(self.display, windows[0])
        self.assertExits(run.wait_status, 0, "after the window manager closed the window", run.stderr)
        self.assertEqual(len(said()), 1, run.stderr())


if __name__ == "__main__":
    unittest.main()
