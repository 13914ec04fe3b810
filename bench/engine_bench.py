"""The engine benchmark behind bench/engine.sh: the console driver and mpv
take turns playing the demo station into one private PulseAudio null sink.

Both players are started, with their outputs open, before the clock starts;
"play" is the driver's play command or mpv's loadfile command (see Mpv for how
its output is opened first). The first sound is the first
sample above 1% of full scale at the sink monitor, timestamped by the same
recorder for both. Each run also times how long the station takes to send a
bare listener its first stream bytes: neither player can sound before that.
A CPU window counts only when the player still plays at its end: its stream
running and the tone heard again; else the bench fails."""

import json
import math
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from kmrtest import engine, procs, pulse, servers, station, tone

CLK_TCK = os.sysconf("SC_CLK_TCK")
TONE_HZ = 440  # of the station's programme and of the instant server's file
# RMS of the tone at full volume, as both players play it.
FULL_LEVEL = station.DemoStation.TONE_AMPLITUDE / math.sqrt(2)


def cpu_seconds(pid):
    """utime + stime of the whole process, all threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def context_switches(pid):
    """Voluntary context switches of every thread the process has now: each
    is a thread going to sleep, so each is paid for by a wake-up."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return total


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM")


class Engine:
    name = "engine"

    def __init__(self, pulse_server, driver):
        self.proc = engine.AudioDriver(pulse_server.env, driver)
        # The engine opens its output at start: wait until it is connected.
        if not procs.wait_until(lambda: pulse_server.sink_inputs() > 0, 15, 0.05):
            raise RuntimeError("the driver never opened its output")

    def play(self, url):
        self.proc.play(url, 1.0)

    def milestones(self, sent):
        """When the engine's progress lines came, in ms after the play."""
        stages = [("connected", "[KMR] Connected!"), ("decoder", "[KMR] MP3 decoder created"),
                  ("playing", "outcome: playing")]
        found = {}
        for name, prefix in stages:
            line = self.proc.stdout.wait_for(prefix, 0)
            if line:
                found[name] = f"{(line.time - sent) * 1000:.0f}"
        return found

    def close(self):
        self.proc.quit()


class Mpv:
    """mpv with its output open before the clock starts, as the engine's is:
    idle mpv opens no output until a file plays, so it first plays endless
    silence in the stations' format (44.1 kHz stereo, float as mpv decodes
    MP3), and with gapless audio it keeps that output open when `play`
    replaces the silence with the stream."""

    name = "mpv"
    SILENCE = "av://lavfi:anullsrc=r=44100:cl=stereo,aformat=sample_fmts=flt"

    def __init__(self, pulse_server, driver):
        self.dir = tempfile.mkdtemp(prefix="kmr-bench-mpv-")
        self.socket_path = os.path.join(self.dir, "ipc")
        self.proc = procs.Process(
            ["mpv", "--no-video", "--no-config", "--ao=pulse", "--idle=yes", "--gapless-audio=yes",
             "--really-quiet", f"--input-ipc-server={self.socket_path}"],
            env=pulse_server.env, stdin=False)
        self.proc.wait_ready(lambda: os.path.exists(self.socket_path), 15, 0.05,
                             detail=lambda: "no control socket")
        self.ipc = socket.socket(socket.AF_UNIX)
        self.ipc.connect(self.socket_path)
        self.command("loadfile", self.SILENCE)
        if not procs.wait_until(lambda: pulse_server.running_inputs() > 0, 15, 0.05):
            raise RuntimeError("mpv never opened its output")
        self.sound = pulse_server
        self.output_stream = stream_indices(pulse_server)

    def check_output_kept(self):
        """The stream that plays is the one opened before the play."""
        if stream_indices(self.sound) != self.output_stream:
            raise RuntimeError(f"mpv opened its output anew for the play (streams "
                               f"{self.output_stream} before, {stream_indices(self.sound)} after)")

    def command(self, *args):
        self.ipc.sendall(json.dumps({"command": list(args)}).encode() + b"\n")

    def milestones(self, sent):
        return {}

    def play(self, url):
        self.command("loadfile", url, "replace")

    def close(self):
        self.ipc.close()
        self.proc.end()
        shutil.rmtree(self.dir, ignore_errors=True)


def stream_indices(sound):
    """The server's indices of the streams playing into it."""
    out = subprocess.run(["pactl", "list", "short", "sink-inputs"], env=sound.env,
                         capture_output=True, text=True, timeout=10).stdout
    return [line.split("\t")[0] for line in out.splitlines() if line.strip()]


def server_first_body_ms(port):
    """How long the station takes to send the first body bytes to a bare
    listener: the floor under both players' time to first sound."""
    sent = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as conn:
        conn.sendall(b"GET /stream HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        received = b""
        while b"\r\n\r\n" not in received or received.endswith(b"\r\n\r\n"):
            block = conn.recv(65536)
            if not block:
                raise RuntimeError("the station closed the connection")
            received += block
    return (time.monotonic() - sent) * 1000


def wait_silence(recorder):
    silent = recorder.wait_window(time.monotonic(), 0.3, 10, lambda s: tone.rms(s) < 0.001)
    if silent is None or tone.rms(silent) >= 0.001:
        raise RuntimeError("the sink is not silent before the play")


def time_to_sound(player, recorder, url):
    """Plays url; returns the play's time and the first sound's."""
    wait_silence(recorder)
    sent = time.monotonic()
    player.play(url)
    first = recorder.wait_for_sound(sent, 20)
    if first is None:
        raise RuntimeError(f"{player.name}: nothing heard")
    if isinstance(player, Mpv):
        player.check_output_kept()
    return sent, first


def still_playing(player, recorder, sound):
    """After a window with the recorder paused: the player's stream still
    running in the server, and the tone heard again at the sink at half its
    level or more. A player that stopped, or plays silence, during the window
    would cost less CPU: its figures do not count."""
    if sound.running_inputs() != 1 or sound.sink_state() != "RUNNING":
        raise RuntimeError(f"{player.name}: its stream is not running at the end of the window "
                           f"({sound.running_inputs()} running, sink {sound.sink_state()})")
    resumed = time.monotonic()
    window = recorder.wait_window(resumed, tone.WINDOW, 10, lambda s: tone_heard(s))
    if window is None or not tone_heard(window):
        shown = "nothing" if window is None else (
            f"level {tone.steady_level(window, tone.BLOCK):.4f}, share of {TONE_HZ} Hz "
            f"{tone.steady_share(window, tone.RATE, TONE_HZ, tone.BLOCK):.2f}")
        raise RuntimeError(f"{player.name}: the tone is not heard at the end of the window: {shown}")


def tone_heard(samples):
    return (tone.steady_level(samples, tone.BLOCK) > 0.5 * FULL_LEVEL
            and tone.steady_share(samples, tone.RATE, TONE_HZ, tone.BLOCK) > 0.9)


def measure(player, recorder, sound, url, seconds):
    """Time to first sound; then, with the recorder paused so that the sound
    server works for the player alone, the CPU time of the player and of
    the server, and the player's wake-ups, over `seconds` of playback; then
    that the player still plays (see still_playing)."""
    sent, first = time_to_sound(player, recorder, url)
    recorder.stop()
    try:
        pids = {"player": player.proc.pid, "server": sound.proc.pid}
        cpu_start = {name: cpu_seconds(pid) for name, pid in pids.items()}
        switches_start = {name: context_switches(pid) for name, pid in pids.items()}
        wall_start = time.monotonic()
        time.sleep(seconds)
        cpu = {name: cpu_seconds(pid) - cpu_start[name] for name, pid in pids.items()}
        switches = {name: context_switches(pid) - switches_start[name] for name, pid in pids.items()}
        wall = time.monotonic() - wall_start
    finally:
        recorder.start()
    still_playing(player, recorder, sound)
    return {"ttfs_ms": (first - sent) * 1000,
            "cpu_s_per_min": cpu["player"] * 60 / wall,
            "server_cpu_s_per_min": cpu["server"] * 60 / wall,
            "total_cpu_s_per_min": (cpu["player"] + cpu["server"]) * 60 / wall,
            "wakeups_per_s": switches["player"] / wall,
            "server_wakeups_per_s": switches["server"] / wall,
            "rss_mib": peak_rss_mib(player.proc.pid), "milestones": player.milestones(sent)}


METRICS = [("ttfs_ms", "time to first sound (ms)", "{:.0f}"),
           ("cpu_s_per_min", "CPU time per minute of playback (s)", "{:.2f}"),
           ("server_cpu_s_per_min", "  the sound server's for it (s)", "{:.2f}"),
           ("total_cpu_s_per_min", "  player and server together (s)", "{:.2f}"),
           ("wakeups_per_s", "wake-ups per second while playing", "{:.0f}"),
           ("server_wakeups_per_s", "  the sound server's for it", "{:.0f}"),
           ("rss_mib", "peak RSS (MiB)", "{:.1f}")]

# The engine's bars, as ratios to mpv measured in the same run (the sound
# server wakes for the engine no more often than for mpv).
BARS = {"total_cpu_s_per_min": 0.35, "server_wakeups_per_s": 1.0, "rss_mib": 0.3, "bare_ttfs_ms": 0.6}
# And the engine's own medians: wake-ups while it plays (the network thread
# sleeps until data comes), and its share of the first sound.
ABSOLUTE_BARS = {"wakeups_per_s": 22.0, "first_body_to_sound_ms": 25.0}


def main():
    driver, runs, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    results = {"engine": [], "mpv": []}
    floor = []
    with pulse.PulseServer() as sound, pulse.Recorder(sound) as recorder, \
            station.DemoStation(programme="tone", tone_hz=TONE_HZ) as demo:
        print(f"demo station {demo.stream_url}; {runs} runs of {seconds:.0f} s each, interleaved")
        for run in range(runs):
            floor.append(server_first_body_ms(demo.stream_port))
            order = [Engine, Mpv] if run % 2 == 0 else [Mpv, Engine]
            for kind in order:
                player = kind(sound, driver)
                try:
                    figures = measure(player, recorder, sound, demo.stream_url, seconds)
                finally:
                    player.close()
                results[player.name].append(figures)
                print(f"run {run + 1} {player.name:6s} " + "  ".join(
                    f"{key}={fmt.format(figures[key])}" for key, _, fmt in METRICS) + "  " + " ".join(
                    f"{name}@{ms}ms" for name, ms in figures["milestones"].items()), flush=True)
        bare, share = time_to_sound_from_bare_server(sound, recorder, driver, runs)

    print()
    print(f"{'median of ' + str(runs) + ' runs':38s} {'engine':>9s} {'mpv':>9s} {'ratio':>7s} {'bar':>6s}")
    ratios = {}
    for key, label, fmt in METRICS:
        ratios[key] = print_row(label, fmt, [r[key] for r in results["engine"]], [r[key] for r in results["mpv"]],
                                BARS.get(key))
    print(f"(the station sent a bare listener its first stream bytes after "
          f"{statistics.median(floor):.0f} ms, median)")
    ratios["bare_ttfs_ms"] = print_row("time to first sound, instant server (ms)", "{:.0f}", *bare,
                                       BARS["bare_ttfs_ms"])
    print("  (both with their output open before the clock starts: mpv plays silence until "
          "loadfile replaces it, keeping its output)")
    print_row("  first body byte to first sound (ms)", "{:.0f}", *share)
    ours = {"wakeups_per_s": statistics.median(r["wakeups_per_s"] for r in results["engine"]),
            "first_body_to_sound_ms": statistics.median(share[0])}
    missed = [key for key, bar in BARS.items() if ratios[key] > bar]
    for key, bar in ABSOLUTE_BARS.items():
        met = ours[key] <= bar
        print(f"bar: engine {key} {ours[key]:.1f} <= {bar:.0f}: {'met' if met else 'MISSED'}")
        if not met:
            missed.append(key)
    if missed:
        print("bars missed: " + ", ".join(missed))
        sys.exit(1)
    print("every bar met")


def time_to_sound_from_bare_server(sound, recorder, driver, runs):
    """Time to first sound, in ms, of each player against a loopback server
    that sends a 64 KiB burst at once: the players' own start-up. Also each
    player's own share of it: from the first body bytes sent to the first
    sound at the sink (connecting and the request left out)."""
    times = {"engine": [], "mpv": []}
    shares = {"engine": [], "mpv": []}
    with servers.PacedStream(tone.mp3_tone(TONE_HZ, 30)) as bare:
        for run in range(runs):
            for kind in ([Engine, Mpv] if run % 2 == 0 else [Mpv, Engine]):
                player = kind(sound, driver)
                try:
                    requests = len(bare.body_sent)
                    sent, first = time_to_sound(player, recorder, bare.url())
                finally:
                    player.close()
                times[player.name].append((first - sent) * 1000)
                shares[player.name].append((first - bare.body_sent[requests]) * 1000)
    for label, figures in (("time to first sound from a server answering at once (ms)", times),
                           ("first body byte to first sound (ms)", shares)):
        print(label + ": " + "  ".join(
            f"{name} " + " ".join(f"{t:.0f}" for t in values) for name, values in figures.items()))
    return (times["engine"], times["mpv"]), (shares["engine"], shares["mpv"])


def print_row(label, fmt, ours, theirs, bar=None):
    """Prints the medians and their ratio (and the bar it is held to);
    returns the ratio."""
    ours, theirs = statistics.median(ours), statistics.median(theirs)
    ratio = ours / theirs
    shown_bar = f"{bar:6.2f}" if bar is not None else ""
    print(f"{label:38s} {fmt.format(ours):>9s} {fmt.format(theirs):>9s} {ratio:7.2f} {shown_bar}")
    return ratio


if __name__ == "__main__":
    main()
