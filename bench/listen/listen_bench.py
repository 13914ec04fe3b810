"""The listening benchmark behind bench/listen.sh: the real program, page
included, started directly on a private desktop (Xvfb, openbox, a session
bus), plays the demo station from the page's own ports (stream 8020, feed
9001) into a private PulseAudio null sink for a long time, after a real
click on play, while the station's feed changes track every TRACK_SECONDS.

Heard: the sink's monitor is recorded for the whole run and read as it
arrives, never kept. The demo programme has no silence: its bass note never
stops, so at volume 30 (where the page starts) no stretch of 5 ms of it stays
within 0.001 of full scale. A gap is a stretch of GAP_SECONDS or more that
does; a null sink renders exactly that when the stream it plays runs dry.
The server's underruns (each time the player's stream ran dry, reported by
the server as "Actual" or "Implicit" by how it found out) are counted from its
own log, at the debug level from the first sound on.

Held: every `every` minutes, each process of the program (the program's and
its WebKit web and network processes, with any other descendant) is read
from /proc: PSS, threads, descriptors, and beside them its private memory
(PSS also moves when other programs on the machine map the same libraries;
the private pages do not). The first reading, at `every` minutes, is the
warm one; the bars hold the end against it.

Bars: no gap and no underrun; the PSS of all processes together grows by less than 5 MiB an
hour from the warm reading to the end, as a rate: a run shorter than an hour
is allowed the same growth per minute (5 MiB x span / 60 min); threads and
descriptors of each process no more at the end than at the warm reading
(given SETTLE_SECONDS to wind down), and the same processes throughout."""

import argparse
import bisect
import contextlib
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import measure
from app_bench import PLAY_FROM_BOTTOM_LEFT, geometry, xdotool
from kmrdesktop import x11
from kmrdesktop.player import ProgramSession
from kmrdesktop.xserver import Openbox, Xvfb
from kmrtest import procs, procstat, pulse, station

STREAM_PORT, FEED_PORT = 8020, 9001  # the page's own station ports
TRACK_SECONDS = 20       # a track change in the feed every 20 s
RATE = 16000             # of the recording
SILENT = 33              # |sample| at or below this: within 0.001 of full scale
GAP_SECONDS = 0.05       # a silence this long or longer is a gap heard
SHORT_SECONDS = 0.01     # silences from this long on are listed, gaps or not
LOUD = 328               # |sample| above this (1% of full scale): sound
PSS_BAR_MIB_PER_HOUR = 5.0
SETTLE_SECONDS = 10
START_LINE = "[KMR] Kalimora Player started"
UNDERRUN = re.compile(r"\b(Actual|Implicit) underrun of '")
STREAM_BYTES_PER_SECOND = 16000  # the demo programme's 128 kbps
TRACE = re.compile(r"\[KMR\] output trace: ([0-9.]+) s: (.*)")
RECEIVED = re.compile(r"bytes_received:(\d+)")


class NetworkLead(threading.Thread):
    """Samples once a second how many bytes of the stream the program's
    connection has received (from the kernel's socket statistics): the
    stream's lead over real time is what it received, in seconds of audio,
    less the time since the first sample, up to a constant (the opening
    burst)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.samples = []  # (time.monotonic(), bytes received)
        self._done = threading.Event()

    def run(self):
        while not self._done.wait(1.0):
            out = subprocess.run(["ss", "-tinH", "state", "established", f"( sport = :{STREAM_PORT} or dport = :{STREAM_PORT} )"],
                                 capture_output=True, text=True).stdout
            # The client's end: its local port is not the station's.
            received = []
            lines = out.splitlines()
            for i, line in enumerate(lines):
                fields = line.split()
                if len(fields) >= 4 and fields[3].endswith(f":{STREAM_PORT}"):
                    detail = " ".join(lines[i:i + 2])
                    match = RECEIVED.search(detail)
                    if match:
                        received.append(int(match.group(1)))
            if received:
                self.samples.append((time.monotonic(), max(received)))

    def stop(self):
        self._done.set()

    def lead_at(self, when):
        """The stream's lead (s) at `when`, against its first sample; None
        without samples around then."""
        if not self.samples:
            return None
        t0, b0 = self.samples[0]
        i = bisect.bisect_right(self.samples, when, key=lambda sample: sample[0])
        if i == 0:
            return None
        t, received = self.samples[i - 1]
        return (received - b0) / STREAM_BYTES_PER_SECOND - (t - t0)


def trace_events(stderr):
    """The output's trace lines, as (monotonic time, what)."""
    return [(float(m.group(1)), m.group(2)) for m in TRACE.finditer(stderr)]


def describe_gap(start, length, lead, events):
    """One line about a gap: the network's lead before it, and what the
    output saw around it (the server running dry, samples given again)."""
    seen = [f"{when - start:+.3f} s {what}" for when, what in events if start - 1.0 <= when <= start + length + 0.5]
    lead_text = "unknown" if lead is None else f"{lead:+.2f} s"
    return (f"        network lead before it {lead_text}; output: "
            + ("; ".join(seen) if seen else "the server never ran dry (the gap is the server's or its device's)"))


class Listener(procs.StartStop):
    """parec on the sink's monitor, mono signed 16-bit at RATE, each block
    analysed on arrival: silences of SHORT_SECONDS or more (as (first sample,
    length)), the last loud sample, and how many samples came."""

    CHUNK = 3200  # bytes: 100 ms

    def __init__(self, sound):
        self._sound = sound
        self._lock = threading.Lock()
        self.samples = 0          # samples recorded
        self.last_loud = None     # index of the newest loud sample
        self.silences = []        # (first index, length) of silences since `counting_from`
        self.counting_from = None
        self._run_start, self._run = 0, 0
        self.marks = []           # (samples recorded, time.monotonic()) at each block's arrival
        self.proc = None

    def start(self):
        self.proc = pulse.record_monitor(self._sound.env, pulse.SINK, RATE, 20, self.CHUNK, self._add)
        self.proc.wait_ready(lambda: self.samples > 0, 10, detail=lambda: "parec delivered no samples")

    def stop(self):
        if self.proc:
            self.proc.end()
            self.proc = None

    def _add(self, values):
        now = time.monotonic()
        with self._lock:
            self._analyse(values)
            self.marks.append((self.samples, now))

    def time_of(self, index):
        """When the sample at `index` was recorded, from its block's arrival."""
        with self._lock:
            return pulse.arrival_time(self.marks, index, RATE)

    def _analyse(self, values):
        index, run, run_start = self.samples, self._run, self._run_start
        for value in values:
            if -SILENT <= value <= SILENT:
                if not run:
                    run_start = index
                run += 1
            else:
                if run:
                    self._silence(run_start, run)
                    run = 0
                if value > LOUD or value < -LOUD:
                    self.last_loud = index
            index += 1
        self.samples, self._run, self._run_start = index, run, run_start

    def _silence(self, first, length):
        if (self.counting_from is not None and first >= self.counting_from
                and length >= SHORT_SECONDS * RATE):
            self.silences.append((first, length))

    def count_from_now(self):
        """Silences are counted from the next sample on; returns its index."""
        with self._lock:
            self.counting_from = self.samples
            self.silences = []
            return self.counting_from

    def sound_since(self, index):
        with self._lock:
            return self.last_loud is not None and self.last_loud >= index

    def finish(self):
        """The silences counted, a silence still going on included."""
        with self._lock:
            silences = list(self.silences)
            if self._run and self.counting_from is not None and self._run_start >= self.counting_from \
                    and self._run >= SHORT_SECONDS * RATE:
                silences.append((self._run_start, self._run))
            return silences, self.samples


class ServerLog:
    """The sound server's log from a point on, at the debug level, through
    its command line interface on a unix socket of our own."""

    def __init__(self, sound, cli_socket):
        self._path = os.path.join(sound.dir, "pulseaudio.log")
        self._cli = cli_socket
        self._offset = 0

    def command(self, line):
        """Sends a command; returns once the server has carried it out: a
        command that succeeds answers nothing, so a listing of the sinks
        follows it, whose answer marks the end."""
        with socket.socket(socket.AF_UNIX) as conn:
            conn.settimeout(5)
            conn.connect(self._cli)
            conn.sendall(line.encode() + b"\nlist-sinks\n")
            answer = b""
            while b"sink(s) available." not in answer:
                block = conn.recv(4096)
                if not block:
                    break
                answer += block
        answer = answer.decode(errors="replace")
        # What comes before the listing's first line ("N sink(s) available.").
        failure = answer.split("sink(s) available.")[0].rpartition("\n")[0].strip()
        if failure:
            raise RuntimeError(f"the sound server answered {line!r} with: {failure}")

    def start_debug(self):
        self._offset = os.path.getsize(self._path)
        self.command("set-log-level 4")

    def since_start(self):
        with open(self._path, errors="replace") as f:
            f.seek(self._offset)
            return f.read()


def memory_mib(pid):
    """(PSS, private) of pid in MiB, from /proc/PID/smaps_rollup. PSS
    shares each shared page among the processes that map it, here and in
    any other program on the machine; the private pages are the process's
    alone, so that figure does not move when other programs start or end."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    return fields["Pss"] / 1024, (fields["Private_Clean"] + fields["Private_Dirty"]) / 1024


def reading(root):
    """{pid: (name, PSS MiB, threads, descriptors, private MiB)} now."""
    figures = {}
    for pid, name in measure.processes(root).items():
        with contextlib.suppress(OSError, KeyError):
            threads, descriptors = procstat.holdings(pid)
            pss, private = memory_mib(pid)
            figures[pid] = (name, pss, threads, descriptors, private)
    return figures


def show(minutes, figures):
    total = sum(f[1] for f in figures.values())
    private = sum(f[4] for f in figures.values())
    print(f"[{minutes:6.1f} min] PSS {total:7.1f} MiB in all (private {private:.1f} MiB)", flush=True)
    for pid, (name, pss, threads, descriptors, private) in sorted(figures.items()):
        print(f"    {name:16s} pid {pid:7d}: PSS {pss:7.1f} MiB, {threads:3d} threads, "
              f"{descriptors:4d} descriptors (private {private:.1f} MiB)", flush=True)


def settled(root, warm):
    """Waits up to SETTLE_SECONDS for each warm process's threads and
    descriptors to be no more than at the warm reading; the reading then."""
    def back():
        now = reading(root)
        return all(pid in now and now[pid][2] <= f[2] and now[pid][3] <= f[3] for pid, f in warm.items())
    procs.wait_until(back, SETTLE_SECONDS, 0.5)
    return reading(root)


def bars(gaps, warm, warm_at, last, end_at, end):
    """(what, met) for each stated bar: memory from the warm reading to the
    last (`last`, at end_at), threads and descriptors from the warm reading
    to `end`, read once they settled."""
    result = [(f"gaps of {GAP_SECONDS * 1000:.0f} ms or more: {len(gaps)} (none allowed)", not gaps)]
    span_min = (end_at - warm_at) / 60
    growth = sum(f[1] for f in last.values()) - sum(f[1] for f in warm.values())
    private_growth = sum(f[4] for f in last.values()) - sum(f[4] for f in warm.values())
    allowed = PSS_BAR_MIB_PER_HOUR * span_min / 60
    result.append((f"PSS growth {growth:+.2f} MiB over {span_min:.1f} min after the warm reading = "
                   f"{growth * 60 / span_min:+.2f} MiB/h < {PSS_BAR_MIB_PER_HOUR} MiB/h "
                   f"(allowed over this span: {allowed:.2f} MiB; private memory "
                   f"{private_growth:+.2f} MiB = {private_growth * 60 / span_min:+.2f} MiB/h)",
                   growth < allowed))
    same = set(warm) == set(last) == set(end)
    result.append((f"same processes at the end as at the warm reading "
                   f"({sorted(warm)} then, {sorted(end)} at the end)", same))
    for pid, (name, _, threads, descriptors, _) in sorted(warm.items()):
        if pid not in end:
            continue
        _, _, end_threads, end_descriptors, _ = end[pid]
        result.append((f"{name} threads {end_threads} - {threads} = {end_threads - threads:+d} <= 0",
                       end_threads <= threads))
        result.append((f"{name} descriptors {end_descriptors} - {descriptors} = "
                       f"{end_descriptors - descriptors:+d} <= 0", end_descriptors <= descriptors))
    return result


def start_and_play(session, display, listener):
    """Starts the program directly, clicks play as a user does, and waits
    for the sound; returns the program's Launch."""
    launch = session.launch()
    pid = launch.proc.pid
    if not procs.wait_until(lambda: START_LINE in launch.stdout(), 60, 0.1):
        raise RuntimeError("no start line:\n" + launch.stderr())
    windows = procs.wait_until(lambda: x11.windows_of(display, pid), 20)
    if not windows:
        raise RuntimeError("the program has no window")
    time.sleep(3)  # the page's first status check
    x, y, _, height = geometry(display, windows[0])
    mark = listener.samples
    xdotool(display, "mousemove", "--sync", str(x + PLAY_FROM_BOTTOM_LEFT[0]),
            str(y + height - PLAY_FROM_BOTTOM_LEFT[1]), "click", "1")
    xdotool(display, "mousemove", "0", "0")
    if not procs.wait_until(lambda: listener.sound_since(mark), 20, 0.05):
        raise RuntimeError("no sound after pressing play:\n" + launch.stdout()[-2000:])
    return launch


def run(program, minutes, every):
    with contextlib.ExitStack() as stack:
        work = stack.enter_context(tempfile.TemporaryDirectory(prefix="kmr-listen-"))
        cli_socket = os.path.join(work, "cli")
        display = stack.enter_context(Xvfb()).display
        stack.enter_context(Openbox(display))
        sound = stack.enter_context(pulse.PulseServer((f"module-cli-protocol-unix socket={cli_socket}",)))
        listener = stack.enter_context(Listener(sound))
        demo = stack.enter_context(station.DemoStation(
            programme="demo", track_seconds=TRACK_SECONDS, stream_port=STREAM_PORT, feed_port=FEED_PORT))
        session = stack.enter_context(ProgramSession(display, program, sound.env))
        session.env["KMR_OUTPUT_TRACE"] = "1"  # the output's trace lines, for each silence
        lead = NetworkLead()
        lead.start()
        stack.callback(lead.stop)
        launch = start_and_play(session, display, listener)
        pid = launch.proc.pid

        server_log = ServerLog(sound, cli_socket)
        server_log.start_debug()
        counted_from = listener.count_from_now()
        began = time.monotonic()
        print(f"playing the demo programme (a track change every {TRACK_SECONDS} s) for "
              f"{minutes:g} min; figures every {every:g} min", flush=True)
        show(0, reading(pid))
        warm = warm_at = last = None
        readings = 0
        while True:
            readings += 1
            due = began + min(readings * every, minutes) * 60
            while time.monotonic() < due:
                if launch.proc.popen.poll() is not None:
                    raise RuntimeError(f"the program ended (status {launch.proc.popen.returncode}):\n"
                                       + launch.stderr()[-2000:])
                time.sleep(min(5, max(0, due - time.monotonic())))
            now = time.monotonic()
            figures = reading(pid)
            show((now - began) / 60, figures)
            last = figures
            if warm is None:
                warm, warm_at = figures, now
            if now - began >= minutes * 60 - 1:
                break
        # What was heard ends here, before the wait for the processes to settle.
        end_at = now
        silences, recorded = listener.finish()
        silence_times = [listener.time_of(first) for first, _ in silences]
        events = trace_events(launch.stderr())
        log = server_log.since_start()
        station_up = demo.mount_answers()
        end = settled(pid, warm)

    wall = end_at - began
    heard_seconds = (recorded - counted_from) / RATE
    gaps = [(first, length) for first, length in silences if length >= GAP_SECONDS * RATE]
    print(f"\nlistened {wall / 60:.2f} min; recorded {heard_seconds / 60:.2f} min of it "
          f"({heard_seconds - wall:+.2f} s against the clock)")
    print(f"silences of {SHORT_SECONDS * 1000:.0f} ms or more: {len(silences)}; "
          f"gaps of {GAP_SECONDS * 1000:.0f} ms or more: {len(gaps)}")
    for (first, length), at in list(zip(silences, silence_times))[:50]:
        print(f"    at {(first - counted_from) / RATE / 60:7.2f} min: {length / RATE * 1000:7.1f} ms"
              + ("  GAP" if length >= GAP_SECONDS * RATE else ""))
        if at is not None:
            print(describe_gap(at, length / RATE, lead.lead_at(at), events))
    print(f"the server ran dry on the program {sum(1 for _, what in events if 'ran dry' in what)} times")
    longest = max((length for _, length in silences), default=0)
    print(f"longest silence: {longest / RATE * 1000:.1f} ms")
    underruns = UNDERRUN.findall(log)
    print(f"the sound server's underruns: {underruns.count('Actual')} actual, "
          f"{underruns.count('Implicit')} implicit")
    print(f"the station's mount answers at the end: {'yes' if station_up else 'NO'}")

    checks = bars(gaps, warm, warm_at, last, end_at, end)
    # Each underrun is the player's stream running dry at the server, heard
    # or not.
    checks.append((f"the sound server's underruns: {len(underruns)} (none allowed)", not underruns))
    # Without the whole recording, no gap could have been missed or found.
    checks.append((f"recording complete: {heard_seconds:.1f} s of {wall:.1f} s >= 99%",
                   heard_seconds >= 0.99 * wall))
    missed = 0
    for what, met in checks:
        print(f"bar: {what}: {'met' if met else 'MISSED'}")
        missed += not met
    return 1 if missed else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("minutes", type=float)
    parser.add_argument("every", type=float, help="minutes between readings; the first is the warm one")
    args = parser.parse_args()
    if not 0 < args.every < args.minutes:
        sys.exit("listen: the reading interval must be shorter than the run")
    busy = [p for p in (STREAM_PORT, FEED_PORT) if station_port_busy(p)]
    if busy:
        sys.exit(f"listen: port(s) {busy} in use; the demo station needs them")
    # Ended by a signal, it still stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(run(args.program, args.minutes, args.every))


def station_port_busy(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


if __name__ == "__main__":
    main()
