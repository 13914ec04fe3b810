"""Start and end of the real program: the start line, the tray item and its
menu over D-Bus, "Quit", closing the window, "Show Player", missing standard
streams, two instances, a start-up failure, and a desktop without a tray
host."""

import os
import subprocess
import time
import unittest

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from urllib3.exceptions import ReadTimeoutError

from kmrdesktop import x11
from kmrdesktop.driver import RunRecord
from kmrdesktop.opener import environment_record, recording_opener, wait_opened
from kmrdesktop.player import built_version
from kmrtest import procs, procstat
from shellcase import START_LINE, DesktopCase, PageDriven, criticals


class StartAndQuit(DesktopCase):
    def test_start_line_is_written_once_the_tray_host_has_the_item(self):
        session = self.session()
        run = session.launch()
        item, observed = session.tray_item()
        self.assertIsNotNone(item, "no tray item registered:\n" + run.stderr())
        self.assertEqual(observed, "no-line",
                         "start line written before the tray item's registration was answered")
        self.assertTrue(procs.wait_until(lambda: START_LINE in run.stdout(), 10), run.stderr())

    def test_tray_item_has_its_menu_and_title_and_quit_exits_0_after_one_start_line(self):
        session = self.session()
        run = session.launch()
        item, _ = session.tray_item()
        self.assertIsNotNone(item, "no tray item registered:\n" + run.stderr())
        self.assertTrue(procs.wait_until(lambda: START_LINE in run.stdout(), 10), run.stderr())

        self.assertEqual([(label, enabled, visible, kind)
                          for _, label, enabled, visible, kind in item.menu_entries()],
                         [("Show Player", True, True, "standard"), ("Quit", True, True, "standard")])
        props = item.properties()
        self.assertEqual(props["Title"], "Kalimora Player")
        self.assertEqual(props["Status"], "Active")
        self.assertTrue(props.get("IconName") or props.get("IconPixmap"), props)

        item.click("Quit")
        self.assertExits(run.wait, 0, "after Quit", run.stderr)
        self.assertEqual(run.stdout().count(START_LINE), 1, run.stdout())

    def test_the_rendering_choice_is_written_once_from_the_machines_gl(self):
        # Without a render node, Mesa draws GL with llvmpipe on the CPU, and
        # the page is then painted without compositing.
        session = self.session()
        run = session.launch()
        self.assertTrue(procs.wait_until(lambda: START_LINE in run.stdout(), 20), run.stderr())
        lines = [line for line in run.stdout().splitlines() if line.startswith("[KMR] Rendering: ")]
        self.assertEqual(len(lines), 1, run.stdout())
        if not os.path.exists("/dev/dri"):
            self.assertRegex(lines[0], r"^\[KMR\] Rendering: llvmpipe \(LLVM [^)]*\) draws in software, "
                                       r"so the page is painted without compositing$")
            # What the view does: a web process that composites runs
            # WebKit's threaded compositor from its first paint on.
            web = procs.wait_until(lambda: procstat.children(run.proc.pid, "WebKitWebProces"), 10)
            self.assertTrue(web, "no web process under the program")
            compositing = procs.wait_until(lambda: procstat.thread_names(web[0], "Compositor"), 3, 0.1)
            self.assertFalse(compositing, "the web process composites: " + str(procstat.thread_names(web[0])))

    def test_compositing_forced_by_the_user_composites_and_shows_the_compositing_thread(self):
        # The user's WebKit switch wins over the renderer. It is also what
        # shows that the check above can fail: the same look-up must find
        # the compositor's thread here.
        session = self.session()
        session.env["WEBKIT_FORCE_COMPOSITING_MODE"] = "1"
        run = session.launch()
        self.assertTrue(procs.wait_until(lambda: START_LINE in run.stdout(), 20), run.stderr())
        lines = [line for line in run.stdout().splitlines() if line.startswith("[KMR] Rendering: ")]
        self.assertEqual(len(lines), 1, run.stdout())
        self.assertRegex(lines[0], r"; WEBKIT_FORCE_COMPOSITING_MODE is set, so WebKit composites the page$")
        web = procs.wait_until(lambda: procstat.children(run.proc.pid, "WebKitWebProces"), 10)
        self.assertTrue(web, "no web process under the program")
        compositing = procs.wait_until(lambda: procstat.thread_names(web[0], "Compositor"), 20, 0.1)
        self.assertTrue(compositing, "no compositing thread in the web process: " +
                        str(procstat.thread_names(web[0])))

    def test_the_web_views_processes_keep_each_frames_buffers_for_the_next(self):
        session = self.session()
        run = session.launch()
        self.assertTrue(procs.wait_until(lambda: START_LINE in run.stdout(), 20), run.stderr())
        web = procs.wait_until(lambda: procstat.children(run.proc.pid, "WebKitWebProces"), 10)
        self.assertTrue(web, "no web process under the program")
        self.assertRegex(procstat.environ(web[0]),
                         rb"(^|\0)GLIBC_TUNABLES=glibc\.malloc\.mmap_threshold=2097152[:\0]"
                         rb"glibc\.malloc\.trim_threshold=4194304\0")

    def test_missing_standard_streams_are_no_failure(self):
        for mode in ("stdin closed", "stdout closed", "stderr closed", "all three closed",
                     "stdout a broken pipe"):
            with self.subTest(mode):
                session = self.session()
                if mode == "stdout a broken pipe":
                    read_end, write_end = os.pipe()
                    os.close(read_end)
                    run = session.launch(stdout=write_end)
                    os.close(write_end)
                else:
                    closed = ("stdin", "stdout", "stderr") if mode == "all three closed" else (mode.split()[0],)
                    run = session.launch(closed=closed)
                item, _ = session.tray_item()
                self.assertIsNotNone(item, run.stderr())
                self.assertIsNone(run.wait(1), "ended after writing the start line:\n" + run.stderr())
                item.click("Quit")
                self.assertExits(run.wait, 0, "after Quit", run.stderr)

    def test_two_launches_are_two_players_and_quitting_one_leaves_the_other(self):
        session = self.session()
        first = session.launch(name="first")
        first_item, _ = session.tray_item(nth=1)
        second = session.launch(name="second")
        second_item, _ = session.tray_item(nth=2)
        self.assertIsNotNone(second_item, second.stderr())
        self.assertNotEqual(first_item.name, second_item.name)

        first_item.click("Quit")
        self.assertExits(first.wait, 0, "first after Quit", first.stderr)
        self.assertIsNone(second.wait(1), "second ended with the first:\n" + second.stderr())
        self.assertEqual(second_item.menu_entries()[1][1], "Quit")
        second_item.click("Quit")
        self.assertExits(second.wait, 0, "second after Quit", second.stderr)


    def test_closing_the_window_from_the_window_manager_exits_0(self):
        session = self.session()
        run = session.launch()
        windows = procs.wait_until(lambda: x11.windows_of(self.display, run.proc.pid), 20)
        self.assertTrue(windows, "no managed window:\n" + run.stderr())
        self.assertEqual(x11.title(self.display, windows[0]), "Kalimora Player")
        x11.close_by_window_manager(self.display, windows[0])
        self.assertExits(run.wait, 0, "after the window manager closed the window", run.stderr)


class NoTrayHost(PageDriven, DesktopCase):
    """No StatusNotifierWatcher on the session bus, and no XEmbed tray
    (openbox has none): the window is the only way back to the player."""

    # Waiting for a tray host to take the item (up to 5 s) would alone
    # exceed this; the start without that wait takes about 2 s on a loaded
    # machine.
    START_BOUND = 5.0

    def test_the_start_line_comes_at_once_and_once_and_closing_the_window_ends_it(self):
        session = self.session(tray_watcher=False)
        launched = time.monotonic()
        run = session.launch()
        self.assertTrue(procs.wait_until(lambda: START_LINE in run.stdout(), 20),
                        "no start line:\n" + run.stderr())
        self.assertLess(time.monotonic() - launched, self.START_BOUND,
                        "start-up waited for a tray host that is not there")
        windows = procs.wait_until(lambda: x11.windows_of(self.display, run.proc.pid), 10)
        self.assertTrue(windows, "no managed window:\n" + run.stderr())

        x11.close_by_window_manager(self.display, windows[0])
        self.assertExits(run.wait, 0, "after the window manager closed the window", run.stderr)
        self.assertEqual(run.stdout().count(START_LINE), 1, run.stdout())
        self.assertEqual(criticals(run.stderr()), [], run.stderr())

    def test_minimising_from_the_page_keeps_the_taskbar_button(self):
        session = self.session(tray_watcher=False)
        self.drive = session.drive()
        self.page_shown("full", (400, 460))
        windows = procs.wait_until(lambda: x11.windows_of(self.display, self.drive.run.pid()), 10)
        self.assertTrue(windows, "no managed window of the program")
        window = windows[0]

        self.press("btn-minimize")
        self.assertTrue(procs.wait_until(lambda: "Iconic" in self.wm_state(window), 10),
                        "the page's minimise button left the window " + self.wm_state(window))
        self.assertEqual(x11.windows_of(self.display, self.drive.run.pid()), [window],
                         "the minimised window left the window manager's client list")
        state = x11.net_wm_state(self.display, window)
        self.assertIn("_NET_WM_STATE_HIDDEN", state)
        self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", state)
        self.assertIsNone(self.drive.run.wait_status(0.5), "minimising ended the program")

    def wm_state(self, window):
        return subprocess.run(["xprop", "-display", self.display, "-id", window, "WM_STATE"],
                              capture_output=True, text=True).stdout


class StartUpFailure(DesktopCase):
    window_manager = False

    def test_no_display_ends_with_101_and_the_fatal_message(self):
        session = self.session()
        env = {k: v for k, v in session.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        run = session.launch(env=env)
        self.assertExits(run.wait, 101, "without a display", run.stderr)
        lines = run.stderr().splitlines()
        fatal = [line for line in lines if line.startswith("error while running Kalimora Player: ")]
        self.assertEqual(len(fatal), 1, run.stderr())
        self.assertGreater(len(fatal[0]), len("error while running Kalimora Player: "))
        self.assertNotIn(START_LINE, run.stdout())
        self.assertIsNone(session.watcher.wait_for_item(0.5), "a tray item without a window")


# Seconds within which a WebDriver session on the program is created when it
# is accepted: the start-up's 20 s bound on a loaded machine.
SESSION_BOUND = 20


class PageDrivenWindow(DesktopCase):
    """The program as a WebDriver session starts it, driven through the
    page's bridge."""

    def _window(self, drive):
        pid = drive.run.pid()
        windows = procs.wait_until(lambda: x11.windows_of(self.display, pid), 10)
        self.assertTrue(windows, "no managed window of the program")
        return windows[0]

    def test_closing_the_window_from_the_page_exits_0(self):
        session = self.session()
        drive = session.drive()
        self.assertTrue(procs.wait_until(lambda: START_LINE in drive.run.stdout(), 20))
        # Closed after the script has returned, so that the driver's answer
        # does not race the window's end.
        drive.driver.execute_script("setTimeout(() => __BRIDGE__.currentWindow().close(), 200);")
        self.assertExits(drive.run.wait_status, 0, "after the page closed the window", drive.run.stderr)
        self.assertEqual(drive.run.stdout().count(START_LINE), 1)

    def test_a_clicked_link_reaches_the_desktops_url_opener(self):
        session = self.session()
        record, desktop = recording_opener(os.path.join(session.dir, "desktop"))
        session.env.update(desktop)
        drive = session.drive()
        self.assertTrue(procs.wait_until(lambda: START_LINE in drive.run.stdout(), 20), drive.run.stderr())
        for button in ("btn-twitch", "btn-discord"):
            drive.driver.find_element(By.ID, button).click()
        self.assertEqual(sorted(wait_opened(record, 2)),
                         ["https://discord.gg/kalimora", "https://www.twitch.tv/kalimora"], drive.run.stderr())
        # The web view's allocator limits stay with the player's own processes.
        with open(environment_record(record)) as f:
            self.assertEqual(f.read().split(), ["(unset)", "(unset)"])

    def test_a_launch_without_automation_refuses_a_webdriver_session(self):
        session = self.session()
        # With "--automation" a session comes with the start line, well
        # within this bound; without, the program runs and the driver never
        # gets one.
        with self.assertRaises((WebDriverException, ReadTimeoutError)):
            session.drive(arguments=(), http_timeout=SESSION_BOUND)
        run = RunRecord(session.dir)
        self.assertIn(START_LINE, run.stdout(), "the plain launch did not start:\n" + run.stderr())

    def test_show_player_makes_a_hidden_window_visible_again(self):
        session = self.session()
        drive = session.drive()
        item, _ = session.tray_item()
        self.assertIsNotNone(item)
        window = self._window(drive)
        self.assertTrue(x11.is_viewable(self.display, window))

        self.assertEqual(drive.driver.execute_async_script(
            "const done = arguments[0];"
            "__BRIDGE__.currentWindow().hide().then(() => done('hidden'), e => done(String(e)));"),
            "hidden")
        self.assertTrue(procs.wait_until(lambda: not x11.is_viewable(self.display, window), 5),
                        "the page could not hide the window")

        item.click("Show Player")
        self.assertTrue(procs.wait_until(lambda: x11.is_viewable(self.display, window), 5),
                        "Show Player left the window hidden")
        self.assertEqual(drive.invoke("get_version"), ("ok", built_version()))

        item.click("Show Player")  # a visible window stays as it is
        # The menu answers in order on the same connection: once it has, the
        # click has been handled. A window hidden by it would be unmapped
        # within the second after.
        item.menu_entries()
        self.assertFalse(procs.wait_until(lambda: not x11.is_viewable(self.display, window), 1),
                         "Show Player hid the visible window")
        self.assertIsNone(drive.run.wait_status(0.5))


if __name__ == "__main__":
    unittest.main()
