"""The real program started by WebKitWebDriver, as an end-to-end browser
test starts a browser, with its standard streams and exit status recorded.

The driver launches a small wrapper (as the "browser binary") that runs the
program with the driver's arguments ("--automation"), sends its standard
output and standard error to files and writes its exit status when it ends."""

import os
import socket
import subprocess
import tempfile

from selenium import webdriver
from selenium.webdriver.common.options import ArgOptions
from selenium.webdriver.remote.remote_connection import RemoteConnection

from kmrtest import procs

WRAPPER = """#!/bin/sh
"$KMR_PROGRAM" "$@" >"$KMR_RUN_DIR/stdout" 2>"$KMR_RUN_DIR/stderr" &
echo $! >"$KMR_RUN_DIR/pid"
wait $!
echo $? >"$KMR_RUN_DIR/status"
"""


HTTP_TIMEOUT = 60  # seconds for one WebDriver request (the machine may be busy)


class _Options(ArgOptions):
    """WebKitGTK browser options without a browser name, so that the driver
    takes the program for whatever it reports itself to be."""

    KEY = "webkitgtk:browserOptions"

    def __init__(self, binary):
        super().__init__()
        self.binary = binary

    def to_capabilities(self):
        caps = dict(self._caps)
        caps[self.KEY] = {"binary": self.binary, "args": list(self.arguments)}
        return caps

    @property
    def default_capabilities(self):
        return {}


class RunRecord:
    """Files the wrapper writes in `dir`: stdout, stderr, pid, status."""

    def __init__(self, directory):
        self.dir = directory

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        try:
            with open(self.path(name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def stdout(self):
        return self.read("stdout") or ""

    def stderr(self):
        return self.read("stderr") or ""

    def pid(self):
        text = self.read("pid")
        return int(text) if text and text.strip() else None

    def wait_status(self, timeout):
        """The program's exit status, or None if it is still running."""
        text = procs.wait_until(lambda: (self.read("status") or "").strip(), timeout)
        return int(text) if text else None


class DriverSession:
    """WebKitWebDriver on a free loopback port with `env`, and a WebDriver
    session on `program`, whose stdout, stderr, pid and status files go to
    `run_dir`. `driver` is the selenium client, `run` the RunRecord of the
    program. Context manager; on exit the session is deleted and the
    program, if still running, ended by its PID. The program is started
    with `arguments`: only with "--automation" does it accept the session.
    `http_timeout` bounds each WebDriver request, the session's creation too."""

    def __init__(self, program, env, run_dir, arguments=("--automation",), http_timeout=HTTP_TIMEOUT):
        self.program = program
        self.arguments = arguments
        self.http_timeout = http_timeout
        self.env = env
        self.run = RunRecord(run_dir)
        self.tmp = None
        self.server = None
        self.driver = None

    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kmr-driver-")
        wrapper = os.path.join(self.tmp.name, "kalimora-wrapper")
        with open(wrapper, "w") as f:
            f.write(WRAPPER)
        os.chmod(wrapper, 0o755)
        port = procs.free_port()
        env = dict(self.env, KMR_PROGRAM=self.program, KMR_RUN_DIR=self.run.dir)
        with open(self.run.path("driver.log"), "w") as log:
            self.server = subprocess.Popen(
                ["WebKitWebDriver", f"--port={port}", "--host=local"], env=env,
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        # A driver that never answers fails the test instead of hanging it.
        RemoteConnection.set_timeout(self.http_timeout)
        try:
            self._wait_listening(port)
            options = _Options(wrapper)
            # The driver starts the binary with the capability's arguments
            # only.
            for argument in self.arguments:
                options.add_argument(argument)
            self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}",
                                           options=options)
            self.driver.set_script_timeout(20)
        except Exception:
            self.__exit__()
            raise
        return self

    def _wait_listening(self, port):
        def listening():
            if self.server.poll() is not None:
                raise RuntimeError("WebKitWebDriver ended: " + (self.run.read("driver.log") or ""))
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0
        if not procs.wait_until(listening, 15):
            raise RuntimeError("WebKitWebDriver is not listening")

    def invoke(self, command, args=None):
        """__BRIDGE__.invoke in the page: ("ok", value) or ("error", value)."""
        return tuple(self.driver.execute_async_script(
            """const [command, args, done] = arguments;
               __BRIDGE__.invoke(command, args).then(
                   v => done(["ok", v === undefined ? null : v]),
                   e => done(["error", e === undefined ? null : e]));""",
            command, args))

    def __exit__(self, *exc):
        if self.driver:
            try:
                self.driver.quit()
            except Exception:
                pass  # the program may have ended already
            self.driver = None
        if self.server:
            procs.end_pid(self.server.pid)
            self.server.wait()
            self.server = None
        if self.run.pid() and self.run.read("status") is None:
            procs.end_pid(self.run.pid())
            procs.wait_until(lambda: self.run.read("status") is not None, 5)
        if self.tmp:
            self.tmp.cleanup()
            self.tmp = None
