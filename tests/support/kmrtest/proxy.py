"""A TCP relay on loopback in front of a station that can cut its
connections: with a reset or a clean close, then refusing connections for
a while before it accepts again, as a network that drops and comes back;
or stall them (they stay open and nothing more is forwarded, as when a
router forgets a connection), or hang new ones (accepted, never answered)."""

import queue
import select
import socket
import struct
import threading
import time


class CuttingProxy:
    """Relays each connection to 127.0.0.1:`upstream_port`, listening on
    `port` (a free one if 0). One thread does
    all socket work (so a cut closes sockets no other thread is blocked on);
    the methods hand it commands. Context manager."""

    def __init__(self, upstream_port, port=0):
        self.upstream_port = upstream_port
        self._listener = self._listen(port)
        self.port = self._listener.getsockname()[1]
        self._peers = {}  # socket -> the other end of its connection
        self._clients = set()
        self._silent = {}  # client -> its upstream (or None): open, forwarded nothing
        self._hanging = False  # new connections are held silent
        self._commands = queue.Queue()
        self._wake, self._waker = socket.socketpair()
        self._closed = False
        self._closing = False  # relay thread only
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def url(self, path="/stream"):
        return f"http://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- commands, from any thread ---------------------------------------------

    def cut(self, kind):
        """Stops accepting and cuts every connection: "reset" sends the
        client a TCP reset, "close" closes it cleanly. Returns once done;
        resume() accepts again."""
        assert kind in ("reset", "close")
        self._call(lambda: self._cut(kind))

    def stall(self):
        """Stops forwarding on every connection, each of which stays open
        and silent until its client closes it, and refuses new ones.
        Returns once done; resume() accepts again."""
        self._call(self._stall)

    def hang(self):
        """Accepts connections (again), but never answers them: each is
        held open and silent until its client closes it, or resume()."""
        self._call(self._hang)

    def resume(self, upstream_port=None):
        """Accepts connections again, relayed to `upstream_port` if given
        (another server answering in the station's place). Connections
        stalled or hung before stay silent."""
        self._call(lambda: self._accept_again(upstream_port))

    def begin_break(self, kind):
        """A break of `kind`, until resume(): "reset" or "close" cuts and
        refuses new connections; "stall" holds every connection open with
        nothing forwarded and refuses new ones; "hang" resets and accepts
        new connections but never answers them."""
        if kind == "stall":
            self.stall()
        else:
            self.cut("reset" if kind == "hang" else kind)
        if kind == "hang":
            self.hang()

    def break_for(self, kind, pause):
        """begin_break(kind), then resume() after `pause` seconds."""
        self.begin_break(kind)
        time.sleep(pause)
        self.resume()

    def connections(self):
        return self._call(lambda: len(self._clients))

    def silent_connections(self):
        """Connections stalled or hung that their clients have not closed."""
        return self._call(lambda: len(self._silent))

    def close(self):
        if not self._closed:
            self._call(self._close_all)
            self._closed = True
            self._thread.join(5)
            self._wake.close()
            self._waker.close()

    def _call(self, action):
        done = queue.Queue()
        self._commands.put((action, done))
        self._waker.send(b"x")
        result = done.get(timeout=10)
        if isinstance(result, BaseException):
            raise result
        return result

    # --- the relay thread -------------------------------------------------------

    def _listen(self, port):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(16)
        return listener

    def _run(self):
        while True:
            watched = ([self._wake] + list(self._peers) + list(self._silent) +
                       ([self._listener] if self._listener else []))
            readable, _, _ = select.select(watched, [], [], 1.0)
            for sock in readable:
                if sock is self._wake:
                    self._wake.recv(64)
                    while not self._commands.empty():
                        action, done = self._commands.get()
                        try:
                            done.put(action())
                        except Exception as error:  # handed to the caller
                            done.put(error)
                    if self._closing:
                        return
                elif sock is self._listener:
                    self._accept()
                elif sock in self._peers:
                    self._relay(sock)
                elif sock in self._silent:
                    self._watch_silent(sock)

    def _accept(self):
        client, _ = self._listener.accept()
        if self._hanging:
            self._silent[client] = None
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=2)
        except OSError:
            client.close()
            return
        client.settimeout(2)
        upstream.settimeout(2)
        self._peers[client] = upstream
        self._peers[upstream] = client
        self._clients.add(client)

    def _relay(self, sock):
        peer = self._peers[sock]
        try:
            data = sock.recv(65536)
            if data:
                peer.sendall(data)
                return
        except OSError:
            pass
        self._drop(sock, peer)

    def _drop(self, a, b):
        for sock in (a, b):
            self._peers.pop(sock, None)
            self._clients.discard(sock)
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def _detach_clients(self):
        """Stops accepting; yields each relayed (client, upstream) pair, no
        longer relayed."""
        if self._listener:
            self._listener.close()
            self._listener = None
        for client in list(self._clients):
            upstream = self._peers.pop(client)
            self._peers.pop(upstream)
            self._clients.discard(client)
            yield client, upstream

    def _cut(self, kind):
        for client, upstream in self._detach_clients():
            if kind == "reset":
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                client.shutdown(socket.SHUT_RDWR)
            client.close()
            upstream.close()

    def _stall(self):
        for client, upstream in self._detach_clients():
            self._silent[client] = upstream

    def _hang(self):
        self._hanging = True
        if self._listener is None:
            self._listener = self._listen(self.port)

    def _watch_silent(self, client):
        """Only the client's close is read: what it sends goes nowhere."""
        try:
            if client.recv(65536):
                return
        except OSError:
            pass
        upstream = self._silent.pop(client)
        for sock in (client, upstream):
            if sock is not None:
                sock.close()

    def _accept_again(self, upstream_port):
        if upstream_port is not None:
            self.upstream_port = upstream_port
        self._hanging = False
        if self._listener is None:
            self._listener = self._listen(self.port)

    def _close_all(self):
        self._cut("close")
        for client, upstream in list(self._silent.items()):
            for sock in (client, upstream):
                if sock is not None:
                    sock.close()
        self._silent.clear()
        self._closing = True
