"""Small misbehaving HTTP servers on loopback, one listening socket each,
serving every connection on a thread of its own."""

import socket
import threading
import time

from . import procs


def refused_url():
    """A URL whose connection is refused: nothing listens on its port."""
    return f"http://127.0.0.1:{procs.free_port()}/stream"


class Server:
    """A listening socket on loopback that serves each connection on a thread
    of its own: a subclass defines `_serve(conn, path)`, called once the
    request's headers have arrived. The connection is closed when `_serve`
    returns, and every open one when the server closes."""

    def __init__(self):
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._conns = []
        self._lock = threading.Lock()
        self._closed = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path="/stream"):
        return f"http://127.0.0.1:{self.port}{path}"

    @property
    def closed(self):
        return self._closed.is_set()

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            threading.Thread(target=self._serve_guarded, args=(conn,), daemon=True).start()

    def _serve_guarded(self, conn):
        try:
            self._serve(conn, _read_request_path(conn))
        except OSError:
            pass
        finally:
            with self._lock:
                if conn in self._conns:
                    self._conns.remove(conn)
            conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._closed.set()
        self._listener.close()
        with self._lock:
            for conn in self._conns:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                conn.close()


def _read_request_path(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        block = conn.recv(4096)
        if not block:
            raise OSError("request incomplete")
        data += block
    return data.split(b" ", 2)[1].decode()


class FixedResponse(Server):
    """Answers every request with one status, content type and body, then
    closes the connection."""

    def __init__(self, status, content_type, body):
        self._response = (f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\n"
                          f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
                          ).encode() + body
        super().__init__()

    def _serve(self, conn, path):
        conn.sendall(self._response)
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(4096):
            pass


class StallingServer(Server):
    """Sends the headers of an MP3 stream and `payload`, then nothing more,
    holding the connection open. Per connection, `sent_at` records when the
    payload was sent and `closed_at` when the client closed the connection
    (monotonic times)."""

    def __init__(self, payload):
        self._payload = payload
        self.sent_at = []
        self.closed_at = []
        super().__init__()

    def _serve(self, conn, path):
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n" + self._payload)
        self.sent_at.append(time.monotonic())
        while True:
            try:
                if not conn.recv(4096):
                    break
            except OSError:
                break
        self.closed_at.append(time.monotonic())


class PacedStream(Server):
    """A bare MP3 stream: sends the headers and a burst of `burst` bytes of
    `payload` at once, then the rest at `bytes_per_second`, then closes.
    Unlike Icecast it answers at once, so a player's own start-up shows.
    `body_sent` holds, per request, the time.monotonic() just before the first
    body bytes went out. Given `hold_at`, it sends nothing for `hold` seconds
    from then on, and what fell due meanwhile goes at once when the hold
    ends (as after a stall of the network); `interval` is how often it
    sends."""

    def __init__(self, payload, burst=65536, bytes_per_second=16000, hold_at=None, hold=0.0, interval=0.02):
        self._payload = payload
        self._burst = burst
        self._rate = bytes_per_second
        self._hold_at, self._hold = hold_at, hold
        self._interval = interval
        self.body_sent = []
        super().__init__()

    def _holding(self, elapsed):
        return self._hold_at is not None and self._hold_at <= elapsed < self._hold_at + self._hold

    def _serve(self, conn, path):
        self.body_sent.append(time.monotonic())
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n"
                     + self._payload[:self._burst])
        started = time.monotonic()
        sent = self._burst
        while sent < len(self._payload):
            elapsed = time.monotonic() - started
            due = self._burst + int(elapsed * self._rate)
            if due > sent and not self._holding(elapsed):
                conn.sendall(self._payload[sent:due])
                sent = due
            time.sleep(self._interval)
