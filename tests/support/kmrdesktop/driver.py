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


class DriverSession(procs.Fixture):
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
        self.server = None
        self.driver = None

    def _start(self, stack):
        tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="kmr-driver-"))
        wrapper = os.path.join(tmp, "kalimora-wrapper")
        with open(wrapper, "w") as f:
            f.write(WRAPPER)
        os.chmod(wrapper, 0o755)
        # The program the driver starts, if it still runs, is ended after the
        # driver.
        stack.callback(self._end_program)
        port = procs.free_port()
        env = dict(self.env, KMR_PROGRAM=self.program, KMR_RUN_DIR=self.run.dir)
        with open(self.run.path("driver.log"), "w") as log:
            self.server = stack.enter_context(procs.Helper(
                ["WebKitWebDriver", f"--port={port}", "--host=local"], env=env,
                stdout=log, stderr=subprocess.STDOUT))
        self.server.wait_ready(lambda: _listening(port), 15,
                               detail=lambda: self.run.read("driver.log") or "")
        # A driver that never answers fails the test instead of hanging it.
        RemoteConnection.set_timeout(self.http_timeout)
        options = _Options(wrapper)
        # The driver starts the binary with the capability's arguments only.
        for argument in self.arguments:
            options.add_argument(argument)
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        stack.callback(self._quit)
        self.driver.set_script_timeout(20)

    def invoke(self, command, args=None):
        """__BRIDGE__.invoke in the page: ("ok", value) or ("error", value)."""
        return tuple(self.driver.execute_async_script(
            """const [command, args, done] = arguments;
               __BRIDGE__.invoke(command, args).then(
                   v => done(["ok", v === undefined ? null : v]),
                   e => done(["error", e === undefined ? null : e]));""",
            command, args))

    def _quit(self):
        try:
            self.driver.quit()
        except Exception:
            pass  # the program may have ended already
        self.driver = None

    def _end_program(self):
        if self.run.pid() and self.run.read("status") is None:
            procs.end_pid(self.run.pid())
            procs.wait_until(lambda: self.run.read("status") is not None, 5)


def _listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0
