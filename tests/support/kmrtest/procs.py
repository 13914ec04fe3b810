"""Processes for tests: spawn with pipes, read lines with time-outs, end by PID."""

import os
import queue
import signal
import socket
import subprocess
import threading
import time


def free_port():
    """A loopback TCP port that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, interval=0.02):
    """Polls predicate until it returns a true value (which is returned) or
    timeout seconds pass (None is returned)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def end_pid(pid, grace=5.0):
    """TERM, then KILL after grace seconds, one process this test started."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    if wait_until(lambda: not _alive(pid), grace):
        return
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before the open, or before the read
        return False


class Line:
    """One line of output and the monotonic time it was read."""

    __slots__ = ("text", "time")

    def __init__(self, text, when):
        self.text, self.time = text, when

    def __repr__(self):
        return repr(self.text)


class Stream:
    """The lines of one output pipe, collected by a reader thread."""

    def __init__(self, pipe):
        self.lines = []
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._thread.start()

    def _read(self, pipe):
        for raw in pipe:
            line = Line(raw.decode(errors="replace").rstrip("\n"), time.monotonic())
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def texts(self):
        with self._cond:
            return [line.text for line in self.lines]

    def wait_for(self, match, timeout, start=0):
        """The first Line at index >= start whose text match(text) accepts (a
        str matches by prefix); None after timeout or when the pipe closes."""
        if isinstance(match, str):
            prefix = match
            match = lambda text: text.startswith(prefix)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if match(line.text):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._closed:
                    return None
                self._cond.wait(remaining)

    def wait_closed(self, timeout):
        self._thread.join(timeout)
        return not self._thread.is_alive()


class Process:
    """A child with stdin as a pipe and stdout/stderr read line by line."""

    def __init__(self, args, env=None, stdin=True):
        self.popen = subprocess.Popen(
            args, env=env,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.popen.pid
        self.stdout = Stream(self.popen.stdout)
        self.stderr = Stream(self.popen.stderr)

    def send(self, line):
        self.popen.stdin.write((line + "\n").encode())
        self.popen.stdin.flush()

    def close_stdin(self):
        if self.popen.stdin and not self.popen.stdin.closed:
            self.popen.stdin.close()

    def wait(self, timeout):
        """Exit status, or None if still running after timeout."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def end(self):
        """Ends the child by its PID and reaps it."""
        if self.popen.poll() is None:
            end_pid(self.pid)
        self.popen.wait()
        try:
            self.close_stdin()
        except BrokenPipeError:
            pass
        self.stdout.wait_closed(5)
        self.stderr.wait_closed(5)
        self.popen.stdout.close()
        self.popen.stderr.close()
