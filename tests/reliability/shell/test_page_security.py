"""What the page cannot do in the real program (on a private Xvfb display,
driven through WebDriver): run an injected inline script or inline event
handler, load a frame or a page of another origin, navigate away from its
own origin, or open a URL outside the opening scope."""

import http.server
import os
import threading
import unittest

from kmrtest import procs
from kmrdesktop.player import ProgramSession, built_version
from kmrdesktop.xserver import Xvfb

PROGRAM = os.environ.get("KMR_PROGRAM", "")
START_LINE = "[KMR] Kalimora Player started\n"
# A load waits for the UI process's policy decision and the marker does not,
# so a load let through may arrive after it: the requests are watched this
# long after the marker (a decision takes milliseconds).
DECIDED_WITHIN = 2.0


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    """Loopback pages of another origin; records every path asked for."""

    paths = []

    def do_GET(self):
        RecordingHandler.paths.append(self.path)
        body = b"<!DOCTYPE html><title>elsewhere</title><script>parent.postMessage('x','*')</script>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class PageSecurityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(PROGRAM, os.X_OK):
            raise RuntimeError(f"KMR_PROGRAM is not an executable: {PROGRAM!r}")
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RecordingHandler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.server.server_close)
        cls.addClassCleanup(cls.server.shutdown)
        cls.elsewhere = f"http://127.0.0.1:{cls.server.server_address[1]}"
        cls.display = cls.enterClassContext(Xvfb()).display
        session = cls.enterClassContext(ProgramSession(cls.display, PROGRAM))
        cls.drive = session.drive()
        if not procs.wait_until(lambda: START_LINE in cls.drive.run.stdout(), 20):
            raise RuntimeError("no start line:\n" + cls.drive.run.stderr())
        cls.origin = cls.run_js("return window.origin;")[1]

    @classmethod
    def run_js(cls, body):
        """Runs `body` as an async function in the page: ("ok", value) or
        ("error", text of the rejection)."""
        return tuple(cls.drive.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "(async () => {" + body + "})().then("
            "  (v) => done(['ok', v === undefined ? null : v]),"
            "  (e) => done(['error', typeof e === 'string' ? e : String(e && e.message || e)]));"))

    def setUp(self):
        RecordingHandler.paths.clear()

    def run_then_marker(self, body):
        """Runs `body`, then a task later fetches /marker from the other
        origin and waits for its answer; returns the paths asked for once
        DECIDED_WITHIN has passed after the marker with nothing else asked for
        (or as soon as something else is)."""
        got = self.run_js(body + f"; await new Promise((r) => setTimeout(r, 0));"
                          f" await fetch('{self.elsewhere}/marker', {{mode: 'no-cors'}}); return null;")
        self.assertEqual(got, ("ok", None))
        procs.wait_until(lambda: RecordingHandler.paths != ["/marker"], DECIDED_WITHIN, 0.05)
        return list(RecordingHandler.paths)

    def test_the_page_runs_on_its_own_origin_with_the_bridge(self):
        self.assertEqual(self.run_js("return [typeof __BRIDGE__.invoke, await __BRIDGE__.invoke('get_version')];"),
                         ("ok", ["function", built_version()]))
        self.assertFalse(self.origin.startswith(("http://127.0.0.1", "file:")), self.origin)

    def test_injected_inline_script_and_inline_handlers_do_not_run(self):
        got = self.run_js("""
            const script = document.createElement("script");
            script.textContent = "window.__injected = 'script'";
            document.body.appendChild(script);
            const img = document.createElement("img");
            img.setAttribute("onerror", "window.__handler = 'ran'");
            img.src = "data:image/png;base64,AAAA";
            document.body.appendChild(img);
            const link = document.createElement("a");
            link.href = "javascript:window.__link = 'ran'";
            document.body.appendChild(link);
            link.click();
            await new Promise((r) => setTimeout(r, 500));
            return [typeof window.__injected, typeof window.__handler, typeof window.__link];""")
        self.assertEqual(got, ("ok", ["undefined", "undefined", "undefined"]))

    def test_frames_and_windows_of_another_origin_are_not_loaded(self):
        paths = self.run_then_marker(f"""
            const frame = document.createElement("iframe");
            frame.src = "{self.elsewhere}/frame";
            document.body.appendChild(frame);
            window.__opened = window.open("{self.elsewhere}/popup")""")
        self.assertEqual(paths, ["/marker"])
        got = self.run_js("""
            document.querySelector("iframe").remove();
            const opened = window.__opened;
            return [window.origin, opened === null || opened === undefined || opened.closed !== false];""")
        self.assertEqual(got, ("ok", [self.origin, True]))

    def test_navigation_away_from_the_origin_is_dropped(self):
        refresh = ("const m = document.createElement('meta'); m.httpEquiv = 'refresh';"
                   " m.content = '0;url=%s/refresh'; document.head.appendChild(m)")
        for how in ["location.href = '%s/away'", "location.replace('%s/replaced')", refresh]:
            with self.subTest(how=how[:20]):
                RecordingHandler.paths.clear()
                self.assertEqual(self.run_then_marker(how % self.elsewhere), ["/marker"])
                self.assertEqual(self.run_js("return window.origin;"), ("ok", self.origin))

    def test_open_external_refuses_what_is_outside_the_opening_scope(self):
        # Only refusals: an accepted URL would start the desktop's browser.
        for url in ["javascript:alert(1)", "file:///etc/passwd", "data:text/html,<b>x</b>",
                    "https://", "http://", "mailto:", "tel:", "https://a", "ftp://example/x",
                    "vbscript:msgbox", " https://example.com/"]:
            with self.subTest(url=url):
                got = self.run_js(f"return await __BRIDGE__.openExternal({url!r});")
                self.assertEqual(got[0], "error", got)
                self.assertIn("not allowed", got[1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
