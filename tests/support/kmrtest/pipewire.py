"""A private PipeWire sound server (pipewire, wireplumber and pipewire-pulse)
with a null sink as its default output, reached by PulseAudio clients through
its own socket only. Works as root with no display, sound server or session
bus; everything it writes stays in its own directory."""

import array
import math
import os
import statistics
import subprocess
import tempfile
import time

from . import procs, pulse, tone

# The daemon's own configuration, so that nothing of the machine's is read:
# no portal, no X11 bell, and the two drivers PipeWire always has. Its data
# threads run realtime where the process may (as a desktop's rtkit grants):
# without, a loaded 2-core machine makes the graph miss its cycles and the
# monitor's recording loses a tenth of its samples and more.
RT_MODULE = "{ name = libpipewire-module-rt flags = [ ifexists nofail ] }"
PIPEWIRE_CONF = """\
context.properties = {
    link.max-buffers = 16
    core.daemon = true
    core.name = pipewire-0
    default.clock.min-quantum = 16
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    {rt}
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-device-factory }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver
               node.group = pipewire.dummy priority.driver = 20000 } }
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Freewheel-Driver
               node.group = pipewire.freewheel priority.driver = 19000 node.freewheel = true } }
]
"""

# The PulseAudio server, listening on `{socket}` only; no sink of its own
# making (a desktop's loads module-always-sink: the tests load theirs).
PIPEWIRE_PULSE_CONF = """\
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    {rt}
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse }
]
pulse.properties = {
    server.address = [ "unix:{socket}" ]
}
"""

# The session manager as a desktop runs it (its policy, stream and device
# defaults kept in XDG_STATE_HOME), without realtime, Bluetooth, or any
# ALSA, camera or video device of the machine.
WIREPLUMBER_CONF = """\
context.properties = {
    log.level = 2
    wireplumber.script-engine = lua-scripting
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-session-manager }
]
wireplumber.components = [
    { name = libwireplumber-module-lua-scripting, type = module }
    { name = main.lua, type = config/lua }
    { name = policy.lua, type = config/lua }
]
"""
WIREPLUMBER_PACKAGED = "/usr/share/wireplumber"
WIREPLUMBER_NO_DEVICES = """\
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
"""


class PipeWireServer(pulse.PulseServer):
    """pipewire, wireplumber and pipewire-pulse in a directory of their own
    (runtime, home, configuration and state), with a session bus of their
    own, ended by PID. PulseAudio clients see a PulseAudio server whose
    default sink is a null sink loaded through pactl, so everything a
    PulseServer offers (env, sinks, inputs, crash and restart, freeze) is
    offered the same way; `proc` is pipewire-pulse, the process clients talk
    to. Context manager."""

    def __init__(self, modules=()):
        """`modules`: further modules to load through pactl, as PulseServer's."""
        super().__init__(modules)
        self._daemons = []  # Helpers of pipewire, wireplumber, pipewire-pulse: in the order started

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="kmr-pipewire-")
        try:
            self._prepare()
            self._launch()
        except BaseException:
            self.stop()
            raise

    def _prepare(self):
        def path(*parts):
            return os.path.join(self.dir, *parts)

        for folder in ("run", "run/pulse", "home", "config/pipewire", "config/wireplumber/main.lua.d",
                       "state", "data", "cache"):
            os.makedirs(path(folder), 0o700)
        self._socket = path("run", "pulse", "native")
        for name, text in [("config/pipewire/pipewire.conf", PIPEWIRE_CONF.replace("{rt}", RT_MODULE)),
                           ("config/pipewire/pipewire-pulse.conf",
                            PIPEWIRE_PULSE_CONF.replace("{rt}", RT_MODULE).replace("{socket}", self._socket)),
                           ("config/wireplumber/wireplumber.conf", WIREPLUMBER_CONF),
                           ("config/wireplumber/main.lua.d/51-kmr-no-devices.lua", WIREPLUMBER_NO_DEVICES),
                           ("client.conf", "autospawn = no\n")]:
            with open(path(name), "w") as f:
                f.write(text)
        # wireplumber reads WIREPLUMBER_CONFIG_DIR alone (nothing of /etc):
        # the packaged settings of its scripts are linked into it.
        for part in ("main.lua.d", "policy.lua.d"):
            packaged = os.path.join(WIREPLUMBER_PACKAGED, part)
            os.makedirs(path("config", "wireplumber", part), 0o700, exist_ok=True)
            for name in os.listdir(packaged):
                os.symlink(os.path.join(packaged, name), path("config", "wireplumber", part, name))
        env = dict(os.environ)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "PULSE_SINK", "PULSE_SOURCE",
                     "PIPEWIRE_REMOTE", "PIPEWIRE_CONFIG_DIR", "WIREPLUMBER_CONFIG_DIR"):
            env.pop(name, None)
        env.update(XDG_RUNTIME_DIR=path("run"), PIPEWIRE_RUNTIME_DIR=path("run"),
                   PULSE_RUNTIME_PATH=path("run", "pulse"), PULSE_STATE_PATH=path("state", "pulse"),
                   PULSE_CLIENTCONFIG=path("client.conf"), PULSE_COOKIE=path("cookie"),
                   PULSE_SERVER="unix:" + self._socket)
        self.env = env
        self._daemon_env = dict(env, HOME=path("home"), XDG_CONFIG_HOME=path("config"),
                                XDG_STATE_HOME=path("state"), XDG_DATA_HOME=path("data"),
                                XDG_CACHE_HOME=path("cache"), PIPEWIRE_CONFIG_DIR=path("config", "pipewire"),
                                WIREPLUMBER_CONFIG_DIR=path("config", "wireplumber"))
        # The user's bus sits in the runtime directory, as on a desktop;
        # what the bus starts on demand is ended with it (own_group).
        bus = procs.Helper(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog", "--print-address=1",
             "--address=unix:path=" + path("run", "bus")],
            env=self._daemon_env, stdout=subprocess.PIPE, text=True, own_group=True)
        self._bus = bus
        address = bus.popen.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not report its address")
        self._daemon_env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _launch(self):
        # A crash leaves the daemon's socket behind: it is ready once it
        # has made a new one.
        socket = os.path.join(self.dir, "run", "pipewire-0")
        if os.path.exists(socket):
            os.unlink(socket)
        for name in ("pipewire", "wireplumber", "pipewire-pulse"):
            with open(os.path.join(self.dir, name + ".log"), "a") as log:
                self._daemons.append(procs.Helper([name], env=self._daemon_env, stderr=log, stdout=log))
            if name == "pipewire":
                self._daemons[-1].wait_ready(lambda: os.path.exists(socket), 15, 0.02, detail=self.log)
        self.proc = self._daemons[-1]
        self.proc.wait_ready(lambda: self._pactl("info").returncode == 0, 15, 0.05, detail=self.log)
        self.add_null_sink(pulse.SINK)
        for module in self.modules:
            self._pactl("load-module", *module.split()).check_returncode()
        self.set_default_sink(pulse.SINK)
        # The default has taken once the server names it.
        self.proc.wait_ready(lambda: self._default_sink() == pulse.SINK, 15, 0.05, detail=self.log)

    def add_null_sink(self, name):
        # pipewire-pulse answers the load before the sink's node is in the
        # graph, and until it is there the sink cannot be named (made the
        # default, say).
        super().add_null_sink(name)
        self.proc.wait_ready(lambda: self.sink_state(name) is not None, 15, 0.05, detail=self.log)

    def set_default_sink(self, name):
        # Even once listed, a sink that has just come may not be named the
        # default for a moment.
        self.proc.wait_ready(lambda: self._pactl("set-default-sink", name).returncode == 0, 15, 0.05,
                             detail=self.log)

    def _default_sink(self):
        for line in self._pactl("info").stdout.decode().splitlines():
            if line.startswith("Default Sink: "):
                return line.split(": ", 1)[1]
        return None

    def _end_daemons(self, kill):
        """Ends pipewire-pulse, wireplumber and pipewire, newest first: with
        `kill` by SIGKILL as a crash would, else by SIGTERM."""
        while self._daemons:
            daemon = self._daemons.pop()
            if kill and daemon.popen.poll() is None:
                daemon.popen.kill()
            daemon.end()
        self.proc = None

    def crash(self):
        """Kills pipewire-pulse, wireplumber and pipewire (SIGKILL): a crash
        of the daemon, which a desktop's service manager answers by taking
        the other two down with it. Leaves the directory and the bus."""
        self._end_daemons(kill=True)

    def restart(self):
        """Starts the server again on the same socket, with its null sink
        the default again, after crash()."""
        self._launch()

    def log(self):
        texts = []
        for name in ("pipewire", "wireplumber", "pipewire-pulse"):
            try:
                with open(os.path.join(self.dir, name + ".log")) as f:
                    texts.append(f"--- {name}\n" + f.read())
            except FileNotFoundError:
                pass
        return "\n".join(texts)

    def stop(self):
        self.thaw()
        self._end_daemons(kill=False)
        bus, self._bus = getattr(self, "_bus", None), None
        if bus:
            bus.end()
        super().stop()


def tone_level_heard(server, recorder, hz, amplitude, seconds=1.5, rate=44100):
    """The steady RMS level that `recorder` hears of a stereo sine of hz at
    `amplitude` (a fraction of full scale, the same in both channels) that
    pacat plays at full volume into the default sink of `server` (a
    PulseServer or PipeWireServer). The monitor's mono downmix has a gain of
    its own on each server: this is the level to expect of such a tone,
    whoever plays it. Raises RuntimeError, saying what was heard, if the
    tone is not heard for at least half its length."""
    samples = array.array("h")
    for i in range(round(seconds * rate)):
        value = round(amplitude * tone.FULL_SCALE * math.sin(2 * math.pi * hz * i / rate))
        samples.extend((value, value))
    started = recorder.now()
    with procs.Helper(["pacat", "--format=s16le", f"--rate={rate}", "--channels=2", "--raw"],
                      env=server.env, stdin=subprocess.PIPE, stderr=subprocess.PIPE) as player:
        _, errors = player.popen.communicate(samples.tobytes(), timeout=seconds + 10)
        if player.popen.returncode != 0:
            raise RuntimeError(f"pacat did not play the reference tone: {errors.decode()}")
    # pacat ends once the server has played it all: wait for the recording
    # to catch up, then take the blocks where the tone sounded.
    ended = time.monotonic()
    procs.wait_until(lambda: recorder.now() >= ended + 0.2, 5)
    levels = [(tone.rms(block), tone.tone_share(block, tone.RATE, hz))
              for block in tone.blocks(recorder.samples(started), tone.BLOCK)]
    sounding = [(level, share) for level, share in levels if level > tone.SILENT]
    if (len(sounding) < seconds * tone.RATE / tone.BLOCK / 2
            or statistics.median(share for _, share in sounding) <= 0.9):
        raise RuntimeError(f"a reference tone of {hz} Hz for {seconds} s was heard as (RMS, share of {hz} Hz) "
                           f"per {tone.BLOCK} samples: {[(round(l, 3), round(s, 2)) for l, s in levels]}")
    return statistics.median(level for level, _ in sounding)
