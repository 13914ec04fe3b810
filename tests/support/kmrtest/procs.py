"""Processes for tests: helpers a fixture starts, waits for and ends by PID;
children with pipes whose lines are read with time-outs."""

import collections
import contextlib
import os
import random
import signal
import socket
import subprocess
import threading
import time


def free_port():
    """A loopback TCP port that nothing listens on right now, below the range
    the kernel gives outgoing connections: a port from that range may be
    taken by a connection of any test running meanwhile before the server
    that is given it binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first_ephemeral = int(f.read().split()[0])
    while True:
        port = random.randrange(max(1024, min(10000, first_ephemeral - 1000)), first_ephemeral)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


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


ProcessStat = collections.namedtuple("ProcessStat", "pid name state parent group")


def process_stats():
    """A ProcessStat (its id, command name, state letter, parent id and
    process group) for each process that runs now."""
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                head, rest = f.read().rsplit(") ", 1)
        except OSError:  # ended meanwhile
            continue
        state, parent, group = rest.split()[:3]
        yield ProcessStat(int(entry), head.split("(", 1)[1], state, int(parent), int(group))


def end_group(pgid, grace=5.0):
    """end_pid for each live process left in the process group `pgid`, one
    that a helper of this test leads: what the helper started and left
    behind (services a bus started on demand, say)."""
    for process in process_stats():
        if process.group == pgid and process.state != "Z":
            end_pid(process.pid, grace)


def holders_of(entry):
    """Ids of the live processes whose environment holds `entry`
    ("NAME=value"): a program a test started with that value, and whatever
    it started that is still running (a web process, say)."""
    needle = b"\0" + entry.encode() + b"\0"
    for process in process_stats():
        if process.state == "Z":
            continue
        try:
            with open(f"/proc/{process.pid}/environ", "rb") as f:
                environment = b"\0" + f.read()
        except OSError:  # ended meanwhile, or not ours to read
            continue
        if needle in environment:
            yield process.pid


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before the open, or before the read
        return False


class Helper:
    """A program a fixture runs beside the test: started with its standard
    input from /dev/null (and its output too, unless given), ended by its
    PID and reaped. With `own_group` it leads a process group of its own,
    and what is left in that group is ended after it. `readers` are the
    threads reading its pipes: they are let finish before the pipes close.
    Context manager; end() may be called more than once."""

    def __init__(self, args, env=None, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL, own_group=False, **popen):
        self.name = os.path.basename(args[0])
        self.own_group = own_group
        self.popen = subprocess.Popen(args, env=env, stdin=stdin, stdout=stdout, stderr=stderr,
                                      process_group=0 if own_group else None, **popen)
        self.pid = self.popen.pid
        self.readers = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.end()

    def wait_ready(self, ready, timeout, interval=0.02, detail=lambda: ""):
        """Polls ready() until it returns a true value, which is returned. If
        the helper ends first, or timeout seconds pass, ends it and raises
        RuntimeError with the text detail() gives (its log, say)."""
        def failed(what):
            return RuntimeError("\n".join(filter(None, (f"{self.name} {what}", detail()))))

        def check():
            value = ready()
            if not value and self.popen.poll() is not None:
                raise failed(f"ended at start (status {self.popen.returncode})")
            return value
        try:
            value = wait_until(check, timeout, interval)
            if not value:
                raise failed(f"was not ready within {timeout} s")
        except BaseException:
            self.end()
            raise
        return value

    def wait(self, timeout):
        """Exit status, or None if still running after timeout."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def end(self):
        """Ends the helper by its PID if it still runs, reaps it, lets its
        readers finish and closes its pipes."""
        if self.popen.poll() is None:
            end_pid(self.pid)
        self.popen.wait()
        if self.own_group:
            end_group(self.pid)
        for reader in self.readers:
            reader.join(5)
        for pipe in (self.popen.stdin, self.popen.stdout, self.popen.stderr):
            if pipe:
                with contextlib.suppress(BrokenPipeError):
                    pipe.close()


class Fixture:
    """Base of a fixture that owns helpers, folders and clean-ups: its
    _start(stack) enters each on the ExitStack `stack`. On exit, or as soon
    as _start raises, they are ended in reverse order. Once entered, what it
    takes on later goes on the ExitStack `_owned`. Context manager."""

    _owned = None

    def _start(self, stack):
        raise NotImplementedError

    def __enter__(self):
        with contextlib.ExitStack() as stack:
            self._start(stack)
            self._owned = stack.pop_all()
        return self

    def __exit__(self, *exc):
        owned, self._owned = self._owned, None
        if owned:
            owned.close()


class StartStop:
    """Context manager over start() and stop(), for a fixture a test may also
    stop and start again in between."""

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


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
        self.reader = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.reader.start()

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


class Process(Helper):
    """A child with stdin as a pipe (unless `stdin` is false) and
    stdout/stderr read line by line."""

    def __init__(self, args, env=None, stdin=True):
        super().__init__(args, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stdout = Stream(self.popen.stdout)
        self.stderr = Stream(self.popen.stderr)
        self.readers += [self.stdout.reader, self.stderr.reader]

    def send(self, line):
        self.popen.stdin.write((line + "\n").encode())
        self.popen.stdin.flush()

    def close_stdin(self):
        if self.popen.stdin and not self.popen.stdin.closed:
            self.popen.stdin.close()
