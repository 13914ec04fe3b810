"""Environments and launches of the real program on a private desktop."""

import contextlib
import os
import tempfile

from kmrtest import procs

# Neither PulseAudio nor ALSA nor JACK can be reached: the audio thread finds
# no output device and ends.
NO_SOUND = {"PULSE_SERVER": "unix:/nonexistent/kmr-no-pulse",
            "ALSA_CONFIG_PATH": "/dev/null", "JACK_NO_START_SERVER": "1"}


def base_env(display, bus_address, home, sound=None):
    """The environment of a program on `display` and the session bus at
    `bus_address`, with a private home, runtime and temporary directory under `home`,
    and `sound` (NO_SOUND, or a PulseServer's env) for its audio."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PULSE_", "XDG_", "WAYLAND_", "DBUS_", "GDK_", "GTK_"))}
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    tmp = os.path.join(home, "tmp")
    os.makedirs(tmp, exist_ok=True)
    env.update(DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=bus_address, HOME=home, TMPDIR=tmp,
               XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), NO_AT_BRIDGE="1",
               # GSettings in memory: a dconf client (WebKit's network process
               # reads the proxy settings) that ends after the run's directory
               # is gone would create its runtime directory again to flag it.
               GSETTINGS_BACKEND="memory")
    sound = NO_SOUND if sound is None else sound
    env.update({k: v for k, v in sound.items()
                if k.startswith("PULSE_") or k in NO_SOUND})
    return env


def turn_animations_off(config_home):
    """GTK's settings in the XDG_CONFIG_HOME `config_home`: animations off,
    as the desktop's reduce-animation setting leaves them."""
    os.makedirs(os.path.join(config_home, "gtk-3.0"), exist_ok=True)
    with open(os.path.join(config_home, "gtk-3.0", "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-enable-animations=false\n")


def built_version():
    """The version of the build under test: KMR_VERSION, which ctest sets from
    CMake's project(VERSION)."""
    version = os.environ.get("KMR_VERSION")
    if not version:
        raise RuntimeError("KMR_VERSION is not set: run the tests through ctest")
    return version


STANDARD_STREAMS = {"stdin": 0, "stdout": 1, "stderr": 2}


class Launch(procs.Fixture):
    """The program started directly with `args` and `env`, its standard
    input from /dev/null, its standard output and standard error going to
    files in `dir` (or standard output to the descriptor `stdout`), and the
    standard streams named in `closed` closed. Context manager; ends the
    program by PID on exit if it still runs."""

    def __init__(self, program, env, directory, args=(), stdout="file", closed=()):
        self.out_path = os.path.join(directory, "stdout")
        self.err_path = os.path.join(directory, "stderr")
        self.program, self.env, self.args, self.stdout_mode = program, env, args, stdout
        self.closed = [STANDARD_STREAMS[name] for name in closed]
        self.proc = None

    def _start(self, stack):
        with contextlib.ExitStack() as files:
            err = files.enter_context(open(self.err_path, "w"))
            out = files.enter_context(open(self.out_path, "w")) if self.stdout_mode == "file" else self.stdout_mode
            closed = self.closed
            self.proc = stack.enter_context(procs.Helper(
                [self.program, *self.args], env=self.env, stdout=out, stderr=err,
                preexec_fn=lambda: [os.close(fd) for fd in closed]))

    def stdout(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def wait(self, timeout):
        """Exit status, or None while still running after timeout."""
        return self.proc.wait(timeout)


class ProgramSession(procs.Fixture):
    """What one run of the program needs besides the display: a directory of
    its own (`dir`: home, runtime directory, and the files "stdout" and
    "stderr" its output goes to), a private session bus with the tray watcher
    (observing `dir`/stdout for the start line; none when `tray_watcher` is
    false: a desktop without a tray host), and `env`. Context manager."""

    def __init__(self, display, program, sound=None, tray_watcher=True):
        self.display, self.program, self.sound = display, program, sound
        self.tray_watcher = tray_watcher
        self.watcher = None

    def _start(self, stack):
        from .session import SessionBus, TrayWatcher
        self.dir = stack.enter_context(
            tempfile.TemporaryDirectory(prefix="kmr-run-", ignore_cleanup_errors=True))
        home = os.path.join(self.dir, "home")
        os.mkdir(home)
        # The program's web processes may still write their caches for a
        # moment after it has ended: the directory goes once they have too.
        stack.callback(procs.wait_until,
                       lambda: not any(procs.holders_of(f"HOME={home}")), 10)
        self.bus = stack.enter_context(SessionBus())
        if self.tray_watcher:
            self.watcher = stack.enter_context(
                TrayWatcher(self.bus.address, observe=os.path.join(self.dir, "stdout")))
        self.env = base_env(self.display, self.bus.address, home, self.sound)

    def launch(self, args=(), stdout="file", env=None, name=None, closed=(), program=None):
        """Starts the program (or `program`) directly (see Launch); returns the entered
        Launch. A `name` gives a further instance its own output files in
        `dir`/name."""
        directory = self.dir
        if name:
            directory = os.path.join(self.dir, name)
            os.mkdir(directory)
        return self._owned.enter_context(
            Launch(program or self.program, env or self.env, directory, args, stdout, closed))

    def drive(self, **options):
        """Starts the program through WebKitWebDriver (`options` as
        DriverSession takes them); returns the entered DriverSession."""
        from .driver import DriverSession
        return self._owned.enter_context(DriverSession(self.program, self.env, self.dir, **options))

    def tray_item(self, timeout=20, nth=1):
        """The nth registered tray item, and the watcher's observation of the
        start line at the moment it answered the registration."""
        from .tray import TrayItem
        registered = self.watcher.wait_for_item(timeout, nth)
        if not registered:
            return None, None
        name, path, observed = registered
        item = TrayItem(self.bus.address, name, path)
        self._owned.callback(item.close)
        return item, observed
