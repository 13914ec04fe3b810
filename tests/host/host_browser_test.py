#!/usr/bin/python3
"""The real host under a private Xvfb (with openbox), driven by WebKitWebDriver
through its automation mode: bridge and grant, policy header, page-file
serving, cross-origin fetch, navigation, URL opening and events.

usage: host_browser_test.py HOST_TEST_APP PAGES_DIR
"""
import base64
import hashlib
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.common.action_chains import ActionChains
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By

from kmrdesktop.opener import recording_opener, wait_opened

APP, PAGES = sys.argv[1], sys.argv[2]
ORIGIN = "kalimora://app"
# A navigation waits for the UI process's policy decision and the marker
# fetch does not, so a navigation let through may arrive after it: the
# requests are watched this long after the marker.
DECIDED_WITHIN = 2.0


def start_xvfb(cache):
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=[write_fd], stderr=subprocess.DEVNULL, env=dict(os.environ, XDG_CACHE_HOME=cache))
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        display = f.readline().strip()
    if not display:
        raise RuntimeError("Xvfb did not report a display")
    return proc, ":" + display


class LoopbackHandler(http.server.BaseHTTPRequestHandler):
    paths = []

    def do_GET(self):
        LoopbackHandler.paths.append(self.path)
        body = b'{"artist": "A", "title": "T"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Fixture:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="kmr-host-test-")
        self.xvfb = self.wm = self.server = self.driver = None
        try:
            self.start()
        except BaseException:
            self.close()
            raise

    def start(self):
        # Mesa's shader cache follows XDG_CACHE_HOME, not HOME.
        cache = os.path.join(self.tmp, "cache")
        self.xvfb, self.display = start_xvfb(cache)
        env = dict(os.environ, DISPLAY=self.display, HOME=self.tmp, XDG_RUNTIME_DIR=self.tmp,
                   XDG_CACHE_HOME=cache)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.opened, opener_env = recording_opener(self.tmp)
        env.update(opener_env)
        self.env = env
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LoopbackHandler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.server_url = "http://127.0.0.1:%d" % self.server.server_address[1]

        options = webdriver.WebKitGTKOptions()
        options.binary_location = APP
        options.add_argument("--automation")
        # The host names itself to the automation session by its product name.
        options.set_capability("browserName", "Kalimora Player")
        # This selenium starts WebKitWebDriver, and so the program, with the
        # test process's environment.
        os.environ.clear()
        os.environ.update(env)
        self.driver = webdriver.WebKitGTK(options=options,
                                          service_log_path=os.path.join(self.tmp, "driver.log"))
        self.driver.set_script_timeout(15)

    def close(self):
        try:
            if self.driver:
                self.driver.quit()
        except WebDriverException:
            pass  # the session ends with the program either way
        finally:
            if self.server:
                self.server.shutdown()
            for proc in (self.wm, self.xvfb):
                if proc:
                    proc.terminate()
                    proc.wait(timeout=10)
            if not os.environ.get("KMR_KEEP_TMP"):
                shutil.rmtree(self.tmp, ignore_errors=True)

    def run(self, body):
        """Runs `body` as an async function in the page; returns ("ok", value)
        or ("error", text of the rejection)."""
        result = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "(async () => {" + body + "})().then("
            "  (v) => done(['ok', v === undefined ? null : v]),"
            "  (e) => done(['error', typeof e === 'string' ? e : String(e && e.message || e)]));")
        return tuple(result)

    def wait_for(self, body, expected, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            got = self.run(body)
            if got == ("ok", expected) or time.monotonic() > deadline:
                return got
            time.sleep(0.1)

    def x_window_names(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], env=self.env,
                             capture_output=True, text=True).stdout.split()
        names = []
        for wid in out:
            names.append(subprocess.run(["xdotool", "getwindowname", wid], env=self.env,
                                        capture_output=True, text=True).stdout.strip())
        return names


fx = None


def setUpModule():
    global fx
    fx = Fixture()
    # The page is loaded once the bridge answers.
    if fx.wait_for("return typeof __BRIDGE__;", "object") != ("ok", "object"):
        raise RuntimeError("the page never got the bridge")


def tearDownModule():
    fx.close()


# The policy every test of the page expects, SCRIPT_HASH standing for the
# script's hash source.
EXPECTED_POLICY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "expected-csp.txt")


def page_hash():
    with open(os.path.join(PAGES, "main.js"), "rb") as f:
        return "'sha256-" + base64.b64encode(hashlib.sha256(f.read()).digest()).decode() + "'"


class BridgeAndGrant(unittest.TestCase):
    def test_page_runs_on_our_origin_with_the_bridge(self):
        self.assertEqual(fx.run("return [window.origin, typeof __BRIDGE_INTERNALS__,"
                                " typeof __BRIDGE__.currentWindow().setSize];"),
                         ("ok", [ORIGIN, "object", "function"]))

    def test_commands_bypass_the_grant(self):
        cases = [
            ('__BRIDGE__.invoke("echo", {a: 1, s: "x"})', ("ok", {"a": 1, "s": "x"})),
            ('__BRIDGE__.invoke("echo")', ("ok", {})),
            ('__BRIDGE__.invoke("fail", {})', ("error", "refused by the test")),
            ('__BRIDGE__.invoke("drop", {})', ("error", "command drop gave no answer")),
            ('__BRIDGE__.invoke("Echo", {})', ("error", "unknown command Echo")),
            ('__BRIDGE__.invoke("state")', ("ok", 42)),
            ('__BRIDGE__.invoke("state")', ("ok", 43)),
        ]
        for expr, expected in cases:
            with self.subTest(expr=expr):
                self.assertEqual(fx.run("return await " + expr + ";"), expected)

    def test_set_size_is_granted_and_gives_the_compact_strip_below_the_minimum(self):
        for width, height in [(360, 48), (400, 460)]:
            self.assertEqual(fx.run("return await __BRIDGE__.currentWindow().setSize(%d, %d);"
                                    % (width, height)), ("ok", None))
            self.assertEqual(fx.wait_for("return [innerWidth, innerHeight];", [width, height]),
                             ("ok", [width, height]))

    def test_operations_outside_the_grant_are_refused_and_change_nothing(self):
        before = fx.run('return await __BRIDGE_INTERNALS__.invoke("window.outer_position");')
        self.assertEqual(before[0], "ok")
        self.assertIn("Kalimora Player", fx.x_window_names())
        cases = [
            ("window.set_title", '{title: "Hijacked"}'),
            ("window.set_position", "{x: 3, y: 5}"),
            ("shell.execute", '{cmd: "true"}'),
        ]
        for op, args in cases:
            with self.subTest(op=op):
                self.assertEqual(fx.run('return await __BRIDGE_INTERNALS__.invoke("%s", %s);' % (op, args)),
                                 ("error", op + " not allowed"))
        # Each refusal is answered before anything would be done.
        self.assertNotIn("Hijacked", fx.x_window_names())
        self.assertIn("Kalimora Player", fx.x_window_names())
        self.assertEqual(fx.run('return await __BRIDGE_INTERNALS__.invoke("window.outer_position");'),
                         before)

    def test_the_queries_of_the_operations_table_answer_and_one_outside_it_is_refused(self):
        queries = {
            "window.inner_size": lambda v: set(v) == {"width", "height"},
            "window.outer_position": lambda v: set(v) == {"x", "y"},
            "window.scale_factor": lambda v: v == 1,
            "window.title": lambda v: v == "Kalimora Player",
            "window.is_visible": lambda v: v is True,
            "window.is_minimized": lambda v: v is False,
            "window.is_maximized": lambda v: isinstance(v, bool),
            "window.is_always_on_top": lambda v: v is False,
        }
        for op, expected in queries.items():
            with self.subTest(op=op):
                got = fx.run('return await __BRIDGE_INTERNALS__.invoke("%s");' % op)
                self.assertEqual(got[0], "ok", got)
                self.assertTrue(expected(got[1]), got)
        self.assertEqual(fx.run('return await __BRIDGE_INTERNALS__.invoke("window.is_focused");'),
                         ("error", "window.is_focused not allowed"))

    def test_bad_arguments_of_a_granted_operation_reject(self):
        self.assertEqual(fx.run('return await __BRIDGE__.currentWindow().setSize("wide", 48);'),
                         ("error", "invalid args `width` for window.set_size: expected a number, found string"))
        self.assertEqual(fx.run('return await __BRIDGE__.currentWindow().setAlwaysOnTop("yes");'),
                         ("error", "invalid args `on` for window.set_always_on_top: expected a boolean, found string"))

    def test_a_frame_of_another_origin_gets_no_bridge_and_its_calls_are_refused(self):
        fx.driver.switch_to.frame(fx.driver.find_element(By.ID, "sandboxed"))
        try:
            got = fx.run("""
                const handler = window.webkit.messageHandlers.kmr;
                const message = JSON.stringify({id: 1, kind: "command", name: "echo", args: {},
                                                token: "guess"});
                return [String(window.origin), typeof __BRIDGE__, typeof __BRIDGE_INTERNALS__,
                        await handler.postMessage(message)];""")
        finally:
            fx.driver.switch_to.default_content()
        self.assertEqual(got, ("ok", ["null", "undefined", "undefined",
                                      '{"ok":false,"value":"bridge call from outside the page"}']))


class PolicyAndServing(unittest.TestCase):
    def test_html_carries_the_exact_policy_header(self):
        with open(EXPECTED_POLICY) as f:
            expected = f.read().strip().replace("SCRIPT_HASH", page_hash())
        for path in ["", "index.html"]:
            with self.subTest(path=path):
                got = fx.run('const r = await fetch("%s/%s");'
                             'return [r.status, r.headers.get("Content-Type"),'
                             ' r.headers.get("Content-Security-Policy")];' % (ORIGIN, path))
                self.assertEqual(got, ("ok", [200, "text/html", expected]))
        got = fx.run('const r = await fetch("main.js");'
                     'return [r.headers.get("Content-Type"), r.headers.get("Content-Security-Policy")];')
        self.assertEqual(got, ("ok", ["text/javascript", None]))

    def test_inline_script_is_blocked_and_the_hashed_script_runs(self):
        self.assertEqual(fx.run("return [typeof window.inlineRan, window.mainRan];"),
                         ("ok", ["undefined", True]))

    def test_only_stored_keys_answer(self):
        for path, answers in [("style.css", True), ("logo.png", True), ("frame.html", True),
                              ("INDEX.HTML", False), ("index.html/", False), ("index.html%00", False),
                              ("nope.js", False), ("..%2findex.html", False), ("%2e%2e/main.jsx", False)]:
            with self.subTest(path=path):
                got = fx.run('try { const r = await fetch("%s/%s"); return r.ok; }'
                             ' catch (e) { return "failed"; }' % (ORIGIN, path))
                self.assertEqual(got, ("ok", True if answers else "failed"))

    def test_cross_origin_fetch_to_loopback_works(self):
        got = fx.run('const r = await fetch("%s/nowplaying.json", {cache: "no-store"});'
                     "return await r.json();" % fx.server_url)
        self.assertEqual(got, ("ok", {"artist": "A", "title": "T"}))


class NavigationAndOpening(unittest.TestCase):
    def test_navigation_away_is_dropped(self):
        LoopbackHandler.paths.clear()
        # A marker fetched a task after the navigation, then DECIDED_WITHIN
        # for a navigation let through to arrive.
        fx.run('location.href = "%s/elsewhere"; await new Promise(r => setTimeout(r, 0));'
               ' await fetch("%s/marker"); return null;' % (fx.server_url, fx.server_url))
        deadline = time.monotonic() + DECIDED_WITHIN
        while LoopbackHandler.paths == ["/marker"] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(LoopbackHandler.paths, ["/marker"])
        self.assertEqual(fx.run("return [window.origin, window.mainRan];"), ("ok", [ORIGIN, True]))

    def test_open_external_within_scope_only(self):
        cases = [
            ("https://ab", ("ok", None)),
            ("mailto:xy", ("ok", None)),
            ("https://a", ("error", "https://a is not allowed by the opening scope")),
            ("mailto:x", ("error", "mailto:x is not allowed by the opening scope")),
            ("file:///etc/passwd", ("error", "file:///etc/passwd is not allowed by the opening scope")),
            ("javascript:alert(1)", ("error", "javascript:alert(1) is not allowed by the opening scope")),
        ]
        for url, expected in cases:
            with self.subTest(url=url):
                self.assertEqual(fx.run('return await __BRIDGE__.openExternal("%s");' % url), expected)
        self.assertEqual(sorted(wait_opened(fx.opened, 2)), ["https://ab", "mailto:xy"])


class Events(unittest.TestCase):
    def test_events_from_another_thread_reach_listeners_in_order_until_unsubscribed(self):
        got = fx.run("""
            const seen = [];
            const stop = __BRIDGE__.listen("test-event", (p) => seen.push(p));
            __BRIDGE__.listen("other-event", (p) => seen.push("wrong"));
            await __BRIDGE__.invoke("emit", {event: "test-event", count: 5});
            for (let i = 0; i < 100 && seen.length < 5; i++) await new Promise(r => setTimeout(r, 20));
            stop();
            await __BRIDGE__.invoke("emit", {event: "test-event", count: 2});
            await new Promise(r => setTimeout(r, 300));
            return seen;""")
        self.assertEqual(got, ("ok", [{"n": i, "text": '<b>"x"</b>'} for i in range(5)]))


class DragRegion(unittest.TestCase):
    def test_double_press_on_a_drag_region_toggles_maximised_and_false_does_nothing(self):
        # The first press of each double press also starts a window move,
        # which openbox runs until a real button release; WebDriver's presses
        # are synthetic, so only one maximise is driven with the mouse.
        is_max = 'return await __BRIDGE_INTERNALS__.invoke("window.is_maximized");'
        fx.driver.execute_script("window.scrollTo(0, 0);")
        self.assertEqual(fx.run(is_max), ("ok", False))
        ActionChains(fx.driver).double_click(fx.driver.find_element(By.ID, "nodrag")).perform()
        time.sleep(0.5)
        self.assertEqual(fx.run(is_max), ("ok", False))
        ActionChains(fx.driver).double_click(fx.driver.find_element(By.ID, "drag")).perform()
        self.assertEqual(fx.wait_for(is_max, True), ("ok", True))
        self.assertEqual(fx.run('return await __BRIDGE_INTERNALS__.invoke("window.toggle_maximize");'),
                         ("ok", None))
        self.assertEqual(fx.wait_for(is_max, False), ("ok", False))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
