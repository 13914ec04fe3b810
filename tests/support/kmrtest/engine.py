"""The engine's console driver (kalimora-audio): one process, commands on
standard input, engine lines and outcome events read back with times."""

import os

from . import procs, pulse, station


def driver_path():
    """The driver under test: KMR_AUDIO_BIN, as the build sets it."""
    path = os.environ.get("KMR_AUDIO_BIN")
    if not path:
        raise RuntimeError("KMR_AUDIO_BIN is not set")
    return path


def start_heard_station(test_class, rate, tone_hz, with_station=True, pulse_modules=(),
                        server=pulse.PulseServer):
    """Class fixture of the engine's tests: a private sound server (`server`:
    the PulseAudio daemon, or PipeWire's server), with `pulse_modules` loaded
    too, a recorder on its monitor at `rate` and, if `with_station`, the demo
    station carrying a `tone_hz` tone, set on `test_class` as `pulse`,
    `recorder` and `station`; each is stopped as a class clean-up."""
    test_class.pulse = server(pulse_modules)
    test_class.pulse.start()
    test_class.addClassCleanup(test_class.pulse.stop)
    test_class.recorder = pulse.Recorder(test_class.pulse, rate)
    test_class.recorder.start()
    test_class.addClassCleanup(test_class.recorder.stop)
    if with_station:
        test_class.station = station.DemoStation(programme="tone", tone_hz=tone_hz)
        test_class.station.start()
        test_class.addClassCleanup(test_class.station.close)


class AudioDriver(procs.Process):
    def __init__(self, env, path=None):
        super().__init__([path or driver_path()], env=env)

    def play(self, url, volume):
        self.send(f"play {url} {volume}")

    def stop(self):
        self.send("stop")

    def volume(self, volume):
        self.send(f"volume {volume}")

    def describe(self, last=None):
        """What the driver wrote, for failure messages: all of it, or its
        `last` lines of each stream."""
        lines = lambda stream: stream.texts()[-last:] if last else stream.texts()
        label = f" (last {last})" if last else ""
        return (f"\nstdout{label}: " + "\n  ".join(lines(self.stdout))
                + f"\nstderr{label}: " + "\n  ".join(lines(self.stderr)))

    def mark(self):
        """Positions in stdout and stderr, to wait for lines after now."""
        return len(self.stdout.texts()), len(self.stderr.texts())

    def wait_out(self, prefix, timeout=30, mark=(0, 0)):
        return self.stdout.wait_for(prefix, timeout, mark[0])

    def wait_err(self, prefix, timeout=30, mark=(0, 0)):
        return self.stderr.wait_for(prefix, timeout, mark[1])

    def wait_outcome(self, timeout=30, mark=(0, 0)):
        """The next outcome line on stdout after mark, e.g. "outcome: ended"."""
        return self.stdout.wait_for("outcome: ", timeout, mark[0])

    def quit(self, timeout=10):
        """Ends standard input as a user would; returns the exit status (None
        if the driver did not exit in time, after which it is ended)."""
        self.close_stdin()
        status = self.wait(timeout)
        self.end()
        return status
