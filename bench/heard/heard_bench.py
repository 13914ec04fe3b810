"""The benchmark behind bench/heard.sh: from a command to the ear. Each
player in turn plays the demo station's tone at full volume; for each case
the sink's monitor must first carry the old level steadily, then the command
is sent, and the time is taken to the first 25 ms block from which the
recording holds the new level for 0.3 s (as the output's own test measures
it). The recorder timestamps each block on arrival, the same for both
players."""

import statistics
import sys
import time

import engine_bench
from kmrtest import pipewire, pulse, station, tone

TONE_HZ = 440
BAR_MS = 75


class EnginePlayer(engine_bench.Engine):
    def volume(self, volume):
        self.proc.volume(volume)

    def stop(self):
        self.proc.stop()


class MpvPlayer(engine_bench.Mpv):
    """mpv's own volume is cubic: an amplitude v is its volume 100·v^(1/3)."""

    def play(self, url):
        self.volume(1.0)  # a play starts at full volume, as the engine's does
        super().play(url)

    def volume(self, volume):
        if volume == 0:
            self.command("set_property", "mute", True)
        else:
            self.command("set_property", "mute", False)
            self.command("set_property", "volume", 100 * volume ** (1 / 3))

    def stop(self):
        self.command("stop")


CASES = [("volume 0.3", 0.3), ("volume 1.0", 1.0), ("mute", 0.0), ("unmute", 0.5), ("stop", None)]


def measure(player, recorder, full, url, rounds):
    """{case: [ms]} over `rounds` rounds."""
    delays = {name: [] for name, _ in CASES}
    for _ in range(rounds):
        player.play(url)
        if tone.wait_heard(recorder, time.monotonic(), full, TONE_HZ, 15)[0] is None:
            raise RuntimeError(f"{player.name}: the tone is not heard")
        before = 1.0
        for name, volume in CASES:
            if tone.wait_heard(recorder, time.monotonic(), before * full, TONE_HZ, 10)[0] is None:
                raise RuntimeError(f"{player.name}: not at the level before {name}")
            sent = time.monotonic()
            if volume is None:
                player.stop()
            else:
                player.volume(volume)
            expected = 0.0 if volume is None else volume
            # From a block before the command: one found there, where the old
            # level was just heard, comes out negative rather than as 0.
            reached = tone.level_reached_at(recorder, sent - tone.LEVEL_STEP / tone.RATE, expected * full)
            if reached is None:
                raise RuntimeError(f"{player.name}: {name} never heard")
            delays[name].append((reached - sent) * 1000)
            before = expected
    return delays


def main():
    driver, rounds = sys.argv[1], int(sys.argv[2])
    missed = []
    for label, server in (("PulseAudio", pulse.PulseServer), ("PipeWire", pipewire.PipeWireServer)):
        with server() as sound, pulse.Recorder(sound, tone.RATE) as recorder, \
                station.DemoStation(programme="tone", tone_hz=TONE_HZ) as demo:
            full = (engine_bench.FULL_LEVEL if server is pulse.PulseServer else
                    pipewire.tone_level_heard(sound, recorder, TONE_HZ, station.DemoStation.TONE_AMPLITUDE))
            results = {}
            for kind in (EnginePlayer, MpvPlayer):
                player = kind(sound, driver)
                try:
                    results[player.name] = measure(player, recorder, full, demo.stream_url, rounds)
                finally:
                    player.close()
            print(f"{label}: median of {rounds} rounds, ms from the command to the ear")
            print(f"  {'case':12s} {'engine':>8s} {'mpv':>8s} {'ratio':>7s} {'bar':>6s}  engine runs")
            for name, _ in CASES:
                ours = statistics.median(results["engine"][name])
                theirs = statistics.median(results["mpv"][name])
                ratio = f"{ours / theirs:7.2f}" if theirs > 0 else f"{'-':>7s}"
                print(f"  {name:12s} {ours:8.0f} {theirs:8.0f} {ratio} {BAR_MS:6d}  "
                      + " ".join(f"{d:.0f}" for d in results["engine"][name]), flush=True)
                if ours > BAR_MS:
                    missed.append(f"{label} {name}")
    if missed:
        print("bars missed: " + ", ".join(missed))
        sys.exit(1)
    print("every bar met")


if __name__ == "__main__":
    main()
