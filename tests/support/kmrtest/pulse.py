"""A private PulseAudio daemon whose only sink is a null sink, and a recorder
of that sink's monitor. Works as root and as a normal user; nothing is shared
with a sound server the machine may already run."""

import array
import bisect
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from . import procs

SINK = "kmr_null"


class PulseServer(procs.StartStop):
    """pulseaudio -n with module-null-sink and an anonymous unix socket, in a
    runtime directory of its own. Use as a context manager; `env` is the
    environment a client needs to reach it (and only it)."""

    def __init__(self, modules=()):
        """`modules`: further modules to load, e.g. "module-suspend-on-idle"."""
        self.modules = modules
        self.dir = None
        self.proc = None
        self.env = None

    def start(self):
        self.prepare()
        self._launch()

    def prepare(self):
        """Makes the daemon's directory and `env` without starting it: a
        client started now finds nothing on the socket until restart()."""
        self.dir = tempfile.mkdtemp(prefix="kmr-pulse-")
        runtime = os.path.join(self.dir, "run")
        home = os.path.join(self.dir, "home")
        os.mkdir(runtime, 0o700)
        os.mkdir(home, 0o700)
        self._socket = os.path.join(runtime, "native")
        client_conf = os.path.join(self.dir, "client.conf")
        with open(client_conf, "w") as f:
            f.write("autospawn = no\n")
        env = dict(os.environ)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "PULSE_SINK", "PULSE_SOURCE"):
            env.pop(name, None)
        # A client with no cookie makes one in ~/.config/pulse; the server
        # takes anonymous clients, so any cookie of our own does.
        env.update(XDG_RUNTIME_DIR=runtime, PULSE_RUNTIME_PATH=runtime,
                   PULSE_STATE_PATH=os.path.join(self.dir, "state"),
                   PULSE_CLIENTCONFIG=client_conf,
                   PULSE_COOKIE=os.path.join(self.dir, "cookie"),
                   PULSE_SERVER="unix:" + self._socket)
        self.env = env
        self._daemon_env = dict(env, HOME=home)

    def _launch(self):
        with open(os.path.join(self.dir, "pulseaudio.log"), "a") as log:
            self.proc = procs.Helper(
                ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                 "--disallow-exit", "--use-pid-file=no",
                 # As desktops run it: its device thread real-time and the
                 # rest at a raised priority, where the process may have them.
                 "--realtime=yes", "--high-priority=yes",
                 "--disable-shm=yes", "--log-target=stderr",
                 "--log-level=error",
                 "-L", f"module-null-sink sink_name={SINK}",
                 "-L", f"module-native-protocol-unix auth-anonymous=1 socket={self._socket}",
                 *[arg for module in self.modules for arg in ("-L", module)]],
                env=self._daemon_env, stderr=log)
        try:
            self.proc.wait_ready(lambda: self._pactl("info").returncode == 0, 15, 0.05, detail=self.log)
        except RuntimeError:
            self.stop()
            raise
        self.set_default_sink(SINK)

    def freeze(self):
        """Stops the daemon where it is (SIGSTOP), as a hung server: its
        socket stays open and nothing answers."""
        self.proc.popen.send_signal(signal.SIGSTOP)

    def thaw(self):
        """Lets a frozen daemon run on (SIGCONT); harmless if it runs."""
        if self.proc:
            self.proc.popen.send_signal(signal.SIGCONT)

    def crash(self):
        """Kills the daemon as a crash would, leaving its directory."""
        self.proc.popen.kill()
        self.proc.end()
        self.proc = None

    def restart(self):
        """Starts the daemon again on the same socket, after crash(), or for
        the first time after prepare()."""
        self._launch()

    def add_null_sink(self, name):
        self._pactl("load-module", "module-null-sink", f"sink_name={name}").check_returncode()

    def set_default_sink(self, name):
        self._pactl("set-default-sink", name).check_returncode()

    def sink_state(self, name=SINK):
        """RUNNING, IDLE or SUSPENDED."""
        for line in self._pactl("list", "short", "sinks").stdout.decode().splitlines():
            fields = line.split("\t")
            if fields[1] == name:
                return fields[-1]
        return None

    def running_inputs(self):
        """Number of streams playing into the server and not paused (corked)."""
        out = self._pactl("list", "sink-inputs").stdout.decode()
        return sum(1 for line in out.splitlines() if line.strip() == "Corked: no")

    def sink_of_each_input(self):
        """Name of the sink each playing stream plays into."""
        sinks = {}
        for line in self._pactl("list", "short", "sinks").stdout.decode().splitlines():
            fields = line.split("\t")
            sinks[fields[0]] = fields[1]
        out = self._pactl("list", "short", "sink-inputs").stdout.decode()
        return [sinks.get(line.split("\t")[1]) for line in out.splitlines() if line.strip()]

    def sink_input_properties(self):
        """The properties of each playing stream, as name -> value."""
        inputs = []
        for line in self._pactl("list", "sink-inputs").stdout.decode().splitlines():
            line = line.strip()
            if line.startswith("Sink Input #"):
                inputs.append({})
            elif inputs and " = " in line:
                name, value = line.split(" = ", 1)
                inputs[-1][name] = value.strip('"')
        return inputs

    def _pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, timeout=10)

    def log(self):
        with open(os.path.join(self.dir, "pulseaudio.log")) as f:
            return f.read()

    def sink_inputs(self):
        """Number of streams playing into the server now."""
        out = self._pactl("list", "short", "sink-inputs").stdout.decode()
        return len([line for line in out.splitlines() if line.strip()])

    def stop(self):
        if self.proc:
            self.proc.end()
            self.proc = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


def record_monitor(env, sink, rate, latency_ms, chunk, consume):
    """parec on `sink`'s monitor, mono signed 16-bit at `rate`: a reader
    thread hands each block of whole samples (at most `chunk` bytes) to
    `consume` as it arrives. Returns the running procs.Helper."""
    proc = procs.Helper(
        ["parec", f"--device={sink}.monitor", "--format=s16le", f"--rate={rate}",
         "--channels=1", f"--latency-msec={latency_ms}", "--raw"],
        env=env, stdout=subprocess.PIPE)
    reader = threading.Thread(target=_read_samples, args=(proc.popen.stdout.fileno(), chunk, consume),
                              daemon=True)
    proc.readers.append(reader)
    reader.start()
    return proc


def _read_samples(fd, chunk, consume):
    pending = b""
    while True:
        block = os.read(fd, chunk)
        if not block:
            return
        block = pending + block
        usable = len(block) - len(block) % 2
        pending = block[usable:]
        samples = array.array("h")
        samples.frombytes(block[:usable])
        consume(samples)


def arrival_time(marks, index, rate):
    """When the sample at `index` of a recording at `rate` was recorded, from
    `marks`, the recording's (index after a chunk, the chunk's arrival time)
    in order: the chunk's arrival less what came after the sample in it.
    None past the last chunk."""
    i = bisect.bisect_right(marks, index, key=lambda mark: mark[0])
    if i == len(marks):
        return None
    end, arrived = marks[i]
    return arrived - (end - 1 - index) / rate


class Recorder(procs.StartStop):
    """parec on the null sink's monitor: mono signed 16-bit samples at `rate`,
    each read timestamped with time.monotonic() on arrival, so sample times
    compare directly with the times output lines were read."""

    CHUNK = 320  # bytes: 10 ms at 16 kHz

    def __init__(self, pulse, rate=16000, sink=SINK):
        self.rate = rate
        self._pulse = pulse
        self._sink = sink
        self._lock = threading.Lock()
        self._data = array.array("h")
        self._marks = []  # (index after the chunk, arrival time)
        self.proc = None

    def start(self):
        """Records from now on; after the daemon was started again, a new
        start() goes on recording into the same timeline."""
        recorded = len(self._data)
        self.proc = record_monitor(self._pulse.env, self._sink, self.rate, 10, self.CHUNK, self._add)
        try:
            self.proc.wait_ready(lambda: len(self._data) > recorded, 10,
                                 detail=lambda: "parec delivered no samples")
        except RuntimeError:
            self.proc = None
            raise

    def _add(self, samples):
        now = time.monotonic()
        with self._lock:
            self._data.extend(samples)
            self._marks.append((len(self._data), now))

    def stop(self):
        if self.proc:
            self.proc.end()
            self.proc = None

    def now(self):
        """Time of the newest recorded sample."""
        with self._lock:
            return self._marks[-1][1]

    def _index_at(self, when):
        """Index of the first sample recorded at or after `when`."""
        with self._lock:
            i = bisect.bisect_left(self._marks, when, key=lambda mark: mark[1])
            if i == len(self._marks):
                return len(self._data)
            end, arrived = self._marks[i]
            # Never back past the chunk before: after a gap in the recording
            # (the server restarted) `when` may fall in it.
            previous_end = self._marks[i - 1][0] if i else 0
            return max(previous_end, end - round((arrived - when) * self.rate))

    def _time_of(self, index):
        """Time of the sample at `index`, from the arrival of its chunk."""
        with self._lock:
            return arrival_time(self._marks, index, self.rate)

    def timed_blocks(self, after, size):
        """The whole blocks of `size` samples recorded after `after`, each
        as (time of its first sample, samples): times from the arrival of
        the chunks, so a gap in the recording is a gap in the times."""
        first = self._index_at(after)
        with self._lock:
            data = self._data[first:]
        return [(self._time_of(first + i), data[i:i + size]) for i in range(0, len(data) - size + 1, size)]

    def samples(self, start, end=None):
        """Samples recorded between the monotonic times start and end (now)."""
        first = self._index_at(start)
        last = self._index_at(end) if end is not None else None
        with self._lock:
            return self._data[first:last]

    def first_sound(self, after, threshold=0.01):
        """Time of the first sample after `after` whose magnitude exceeds
        threshold (a fraction of full scale), or None."""
        limit = threshold * 32768
        first = self._index_at(after)
        with self._lock:
            data = self._data[first:]
        for i, value in enumerate(data):
            if abs(value) > limit:
                return self._time_of(first + i)
        return None

    def wait_recorded(self, until, late=10):
        """Waits until the recording reaches the monotonic time `until`;
        raises if it has not `late` seconds after that."""
        if not procs.wait_until(lambda: self.now() >= until, max(0.0, until - time.monotonic()) + late, 0.05):
            raise RuntimeError(f"the recording stopped short of {until:.3f}, at {self.now():.3f}")

    def wait_for_sound(self, after, timeout, threshold=0.01):
        return procs.wait_until(lambda: self.first_sound(after, threshold), timeout, 0.05)

    def wait_window(self, after, seconds, timeout, accept):
        """Waits for a window of `seconds` of audio, recorded after `after`,
        that accept(samples) takes; returns those samples, or the last window
        seen (None if none) once timeout passes. Windows step by 50 ms."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            end = self.now()
            if end - seconds >= after:
                last = self.samples(end - seconds, end)
                if accept(last):
                    return last
            if time.monotonic() >= deadline:
                return last
            time.sleep(0.05)


class CrowdedSink:
    """Corked playback streams on the sink `sink` of `pulse` up to the
    server's limit of 256 inputs a sink, so that no further stream can be
    created on it: a sink that exists but cannot be opened. Made through
    libpulse itself, one client; the streams never play. Context manager."""

    LIMIT = 256  # PulseAudio's inputs per sink
    _READY, _FAILED, _TERMINATED = 4, 5, 6  # pa_context_state
    _STREAM_READY, _STREAM_FAILED = 2, 3  # pa_stream_state
    _START_CORKED = 0x0001
    _S16LE = 3

    class _SampleSpec(ctypes.Structure):
        _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]

    def __init__(self, pulse, sink):
        self._server = pulse.env["PULSE_SERVER"].encode()
        self._client_env = {k: pulse.env[k] for k in ("PULSE_CLIENTCONFIG", "PULSE_COOKIE")}
        self._sink = sink.encode()
        self._pa = None

    def __enter__(self):
        pa = self._pa = ctypes.CDLL("libpulse.so.0")
        for name in ("pa_mainloop_new", "pa_mainloop_get_api", "pa_context_new", "pa_stream_new"):
            getattr(pa, name).restype = ctypes.c_void_p
        pa.pa_mainloop_get_api.argtypes = [ctypes.c_void_p]
        pa.pa_context_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        pa.pa_stream_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p]
        for name in ("pa_context_connect", "pa_stream_connect_playback", "pa_mainloop_iterate",
                     "pa_context_get_state", "pa_stream_get_state", "pa_context_disconnect",
                     "pa_context_unref", "pa_stream_unref", "pa_mainloop_free"):
            getattr(pa, name).argtypes = None
        self._loop = pa.pa_mainloop_new()
        # The context reads its client configuration and cookie path from
        # this process's environment: the server's, not ~/.config/pulse.
        saved = {k: os.environ.get(k) for k in self._client_env}
        os.environ.update(self._client_env)
        try:
            self._context = pa.pa_context_new(ctypes.c_void_p(pa.pa_mainloop_get_api(ctypes.c_void_p(self._loop))),
                                              b"kmr-crowd")
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        self._streams = []
        try:
            if pa.pa_context_connect(ctypes.c_void_p(self._context), self._server, 0, None) < 0:
                raise RuntimeError("libpulse could not connect")
            self._iterate_until(lambda: pa.pa_context_get_state(ctypes.c_void_p(self._context)),
                                self._READY, (self._FAILED, self._TERMINATED))
            spec = self._SampleSpec(self._S16LE, 44100, 2)
            for n in range(self.LIMIT):
                stream = pa.pa_stream_new(ctypes.c_void_p(self._context), b"crowd %d" % n,
                                          ctypes.byref(spec), None)
                self._streams.append(stream)
                pa.pa_stream_connect_playback(ctypes.c_void_p(stream), self._sink, None,
                                              self._START_CORKED, None, None)
            for stream in self._streams:
                self._iterate_until(lambda: pa.pa_stream_get_state(ctypes.c_void_p(stream)),
                                    self._STREAM_READY, (self._STREAM_FAILED,))
        except BaseException:
            self.__exit__()
            raise
        return self

    def _iterate_until(self, state, wanted, failed, timeout=10):
        deadline = time.monotonic() + timeout
        while (now := state()) != wanted:
            if now in failed or time.monotonic() > deadline:
                raise RuntimeError(f"libpulse state {now} instead of {wanted}")
            self._pa.pa_mainloop_iterate(ctypes.c_void_p(self._loop), 1, None)

    def __exit__(self, *exc):
        pa = self._pa
        for stream in self._streams:
            pa.pa_stream_unref(ctypes.c_void_p(stream))
        pa.pa_context_disconnect(ctypes.c_void_p(self._context))
        pa.pa_context_unref(ctypes.c_void_p(self._context))
        pa.pa_mainloop_free(ctypes.c_void_p(self._loop))
