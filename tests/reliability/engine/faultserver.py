"""A loopback HTTP server that misbehaves on purpose, one behaviour per path.

Each connection is served on a thread of its own with raw socket writes, so
that a response can break the protocol anywhere: in the status line, the
headers, a chunk size or the middle of an MP3 frame. `add(path, behaviour)`
registers a path; a behaviour is a callable taking the connection (and the
server, for its own URLs). The helpers below build the behaviours of the
fault table."""

import fcntl
import gzip
import socket
import struct
import termios
import threading
import time

from kmrtest import procs, servers

HEAD_200 = b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n"


class FaultServer(servers.Server):
    def __init__(self):
        self._routes = {}
        self.requests = []  # request paths, in arrival order
        super().__init__()

    def add(self, path, behaviour):
        self._routes[path] = behaviour
        return self.url(path)

    def _serve(self, conn, path):
        with self._lock:
            self.requests.append(path)
        behaviour = self._routes.get(path)
        if behaviour is None:
            conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        else:
            behaviour(conn, self)


def _peer_closed(conn):
    try:
        return conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def _unacknowledged(conn):
    """Bytes written to conn that the peer has not acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def _hold(conn, server):
    """Keeps conn open, sending nothing, until the peer or the server closes."""
    conn.settimeout(0.2)
    while not server.closed:
        try:
            if conn.recv(4096) == b"":
                return
        except socket.timeout:
            continue
        except OSError:
            return


def _wait_delivered(conn, server, timeout=10):
    procs.wait_until(lambda: server.closed or _unacknowledged(conn) == 0, timeout)


# --- behaviours -----------------------------------------------------------


def body(data, head=HEAD_200, extra_headers=b""):
    """The headers and data, then a clean close (the body runs to the close)."""
    def serve(conn, server):
        conn.sendall(head + extra_headers + b"\r\n" + data)
        conn.shutdown(socket.SHUT_WR)
        _hold(conn, server)
    return serve


def gzip_body(data):
    packed = gzip.compress(data)
    return body(packed, extra_headers=b"Content-Encoding: gzip\r\nContent-Length: %d\r\n" % len(packed))


def empty_200():
    return body(b"", extra_headers=b"Content-Length: 0\r\n")


def drip(data, chunk=1, interval=0.25, cut=None):
    """The headers, then `chunk` bytes every `interval` seconds, until the
    threading.Event `cut` is set (the connection is then closed)."""
    def serve(conn, server):
        conn.sendall(HEAD_200 + b"\r\n")
        for at in range(0, len(data), chunk):
            if server.closed or _peer_closed(conn) or (cut and cut.is_set()):
                return
            conn.sendall(data[at:at + chunk])
            time.sleep(interval)
        _hold(conn, server)
    return serve


def stall(data=b""):
    """The headers and data, then nothing, the connection held open."""
    def serve(conn, server):
        conn.sendall(HEAD_200 + b"\r\n" + data)
        _hold(conn, server)
    return serve


def reset(data):
    """The headers and data; once the peer has them, a TCP reset."""
    def serve(conn, server):
        conn.sendall(HEAD_200 + b"\r\n" + data)
        _wait_delivered(conn, server)
        time.sleep(0.3)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return serve  # _serve closes the socket: with linger 0 that is the reset


def add_redirect_chain(server, name, hops, target):
    """Paths /NAME/1 .. /NAME/hops: each redirects to the next, the last to
    target. Returns the URL of the first."""
    for hop in range(1, hops + 1):
        location = server.url(f"/{name}/{hop + 1}") if hop < hops else target
        server.add(f"/{name}/{hop}", redirect(location))
    return server.url(f"/{name}/1")


def redirect(location):
    def serve(conn, server):
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: " + location.encode()
                     + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    return serve


def long_header_line(data, length):
    """A header line of `length` bytes of value before a good body."""
    return body(data, extra_headers=b"X-Padding: " + b"a" * length + b"\r\n")


def endless_headers():
    """Header lines after the status line, for ever."""
    def serve(conn, server):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n")
        line = 0
        while not server.closed:
            conn.sendall(b"".join(b"X-Line-%d: %s\r\n" % (line + i, b"b" * 100) for i in range(100)))
            line += 100
    return serve


def chunked(data, chunk=4096, bad_after=None):
    """A chunked body; after `bad_after` bytes (None: never) a chunk size
    that is not hexadecimal."""
    def serve(conn, server):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        for at in range(0, len(data), chunk):
            if bad_after is not None and at >= bad_after:
                conn.sendall(b"zz-not-a-size\r\n" + data[at:at + chunk] + b"\r\n")
                _hold(conn, server)
                return
            part = data[at:at + chunk]
            conn.sendall(b"%x\r\n%s\r\n" % (len(part), part))
        conn.sendall(b"0\r\n\r\n")
        _hold(conn, server)
    return serve


class Listener:
    """A port that records whether anything connected to it (the target of a
    redirect that must not be followed)."""

    def __init__(self):
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(4)
        self._sock.settimeout(0.1)
        self.port = self._sock.getsockname()[1]
        self.connected = threading.Event()
        self._stop = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connected.set()
            conn.close()

    def close(self):
        self._stop.set()
        self._sock.close()
