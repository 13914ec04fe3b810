"""The demo station (scripts/demo-station.sh) on free loopback ports."""

import concurrent.futures
import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from . import procs

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SCRIPT = os.path.join(ROOT, "scripts", "demo-station.sh")


class DemoStation:
    """Icecast2 + ffmpeg + feed in a temporary directory. programme "tone"
    carries a steady sine of tone_hz (amplitude 1/8 of full scale)."""

    TONE_AMPLITUDE = 0.125

    def __init__(self, programme="tone", tone_hz=440, track_seconds=30,
                 stream_port=None, feed_port=None):
        self.stream_port = stream_port or procs.free_port()
        self.feed_port = feed_port or procs.free_port()
        self.env = dict(os.environ, KMR_STREAM_PORT=str(self.stream_port),
                        KMR_FEED_PORT=str(self.feed_port), KMR_PROGRAMME=programme,
                        KMR_TONE_HZ=str(tone_hz), KMR_TRACK_SECONDS=str(track_seconds))
        self.dir = None

    @property
    def stream_url(self):
        return f"http://127.0.0.1:{self.stream_port}/stream"

    @property
    def feed_url(self):
        return f"http://127.0.0.1:{self.feed_port}/nowplaying.json"

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def _run(self, action):
        result = subprocess.run([SCRIPT, action, self.dir], env=self.env,
                                capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"demo-station.sh {action} failed:\n{result.stderr}")

    def start(self):
        """Starts (or starts again, on the same ports) and returns once the
        stream mount is live. A first start that fails ends what it began
        and removes its directory before its failure is raised."""
        first = self.dir is None
        if first:
            self.dir = tempfile.mkdtemp(prefix="kmr-station-")
        try:
            self._run("start")
        except BaseException:
            if first:
                with contextlib.suppress(Exception):
                    self.close()
            raise

    def stop(self):
        if self.dir:
            self._run("stop")

    def close(self):
        try:
            self.stop()
        finally:
            if self.dir:
                shutil.rmtree(self.dir, ignore_errors=True)
                self.dir = None

    def mount_answers(self):
        """Whether the stream mount answers a listener's request with 200
        now: only the status line is read, as a live mount never ends."""
        try:
            with socket.create_connection(("127.0.0.1", self.stream_port), timeout=1) as conn:
                conn.sendall(b"GET /stream HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
                with conn.makefile("rb") as answer:
                    return answer.readline().split(b" ")[1:2] == [b"200"]
        except (OSError, IndexError):
            return False

    def start_timed(self, poll=0.02):
        """Starts the station again (see start) while polling its mount as a
        listener would; returns the time.monotonic() at which the first 200
        arrived. start() itself returns later: it waits for the feed too."""
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            started = pool.submit(self.start)
            while True:
                finished = started.done()
                if self.mount_answers():
                    answered = time.monotonic()
                    break
                if finished:
                    started.result()  # a failed start is raised here
                    raise RuntimeError("the station started but its mount does not answer 200")
                time.sleep(poll)
            started.result()
        return answered

    def server_pid(self):
        with open(os.path.join(self.dir, "icecast.pid")) as f:
            return int(f.read().split()[0])

    def kill_server(self):
        """Kills Icecast at once, as a crash would; its source ends with it.
        `start` brings the whole station back."""
        pid = self.server_pid()
        os.kill(pid, signal.SIGKILL)
        procs.wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 10)
        self.stop()
