"""Queries of top-level windows on a private display, through xprop and
xwininfo, as the window manager and the user see them."""

import os
import re
import struct
import subprocess
import threading


def _run(display, *args):
    return subprocess.run(list(args) + ["-display", display],
                          capture_output=True, text=True).stdout


def windows_of(display, pid):
    """Ids of the client windows (with _NET_WM_PID == pid) the WM manages."""
    out = _run(display, "xprop", "-root", "_NET_CLIENT_LIST")
    ids = re.findall(r"0x[0-9a-f]+", out)
    return [w for w in ids
            if re.search(rf"= {pid}\b", _run(display, "xprop", "-id", w, "_NET_WM_PID"))]


def viewable_windows_of(display, pid, wm_class):
    """Ids of the viewable windows of class `wm_class` with _NET_WM_PID ==
    pid, found by walking the window tree: for window managers that keep no
    _NET_CLIENT_LIST (Weston's)."""
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                          "--classname", wm_class],
                         env=dict(os.environ, DISPLAY=display), capture_output=True,
                         text=True).stdout
    return [hex(int(w)) for w in out.split()]


def geometry(display, window):
    """(x, y, width, height) of `window` on the screen, in the screen's pixels."""
    out = _run(display, "xwininfo", "-id", window)
    fields = dict(line.strip().split(": ", 1) for line in out.splitlines() if ": " in line)
    return tuple(int(fields[k]) for k in
                 ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def size(display, window):
    return geometry(display, window)[2:]


def net_wm_state(display, window):
    """The names in the _NET_WM_STATE property of `window`."""
    out = _run(display, "xprop", "-id", window, "_NET_WM_STATE")
    return re.findall(r"_NET_WM_STATE_\w+", out)


def is_viewable(display, window):
    out = _run(display, "xwininfo", "-id", window)
    return "Map State: IsViewable" in out


def title(display, window):
    out = _run(display, "xprop", "-id", window, "_NET_WM_NAME")
    match = re.search(r'= "(.*)"', out)
    return match.group(1) if match else None


def close_by_window_manager(display, window):
    """Asks the window manager to close `window`, as its close key does
    (openbox: Alt+F4 sends the window WM_DELETE_WINDOW)."""
    subprocess.run(["xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers",
                    "alt+F4"], env=dict(os.environ, DISPLAY=display), capture_output=True, timeout=10)


class StateWrites:
    """The values that clients write into the _NET_WM_STATE property of
    windows on `display`, recorded through the X server's RECORD extension as
    the requests arrive, with the client that wrote each. A client asks for
    the states of a window this way when it maps it; the window manager then
    acts on them and may replace the property (Weston's keeps only the states
    it supports). A deleted property (a client asking for no state) counts
    as a write of none. The maps of windows are recorded too, in the same
    order, since what counts is the last write before a map. Context
    manager; entered once the server records."""

    MAP_WINDOW, CHANGE_PROPERTY, DELETE_PROPERTY = 8, 18, 19  # core request opcodes

    def __init__(self, display):
        self.display_name = display
        self.writes = []
        self._lock = threading.Lock()
        self._recording_started = threading.Event()

    def __enter__(self):
        from Xlib import display
        from Xlib.ext import record
        self._control = display.Display(self.display_name)
        self._recording = display.Display(self.display_name)
        self._state = self._control.intern_atom("_NET_WM_STATE")
        self._client_of = ~self._control.display.info.resource_id_mask
        self._context = self._control.record_create_context(0, [record.AllClients], [{
            "core_requests": (self.MAP_WINDOW, self.DELETE_PROPERTY),  # a range of opcodes
            "core_replies": (0, 0), "ext_requests": (0, 0, 0, 0), "ext_replies": (0, 0, 0, 0),
            "delivered_events": (0, 0), "device_events": (0, 0), "errors": (0, 0),
            "client_started": False, "client_died": False}])
        self._control.sync()
        self._thread = threading.Thread(
            target=self._recording.record_enable_context, args=(self._context, self._record),
            daemon=True)
        self._thread.start()
        # A request made before the server's first reply would go unseen.
        if not self._recording_started.wait(10):
            self.__exit__()
            raise RuntimeError("the X server did not start recording")
        return self

    def _record(self, reply):
        from Xlib.ext import record
        if reply.category == record.StartOfData:
            self._recording_started.set()
        if reply.category != record.FromClient:
            return
        data = reply.data
        while len(data) >= 8:
            length = struct.unpack_from("<H", data, 2)[0] * 4
            if length < 8:  # a big request (length 0) or a malformed one: nothing of ours
                break
            window = struct.unpack_from("<I", data, 4)[0]
            if data[0] == self.MAP_WINDOW:
                with self._lock:
                    self.writes.append((window, reply.id_base, None))
            elif data[0] in (self.CHANGE_PROPERTY, self.DELETE_PROPERTY) and len(data) >= 12:
                prop = struct.unpack_from("<I", data, 8)[0]
                atoms = None
                if data[0] == self.DELETE_PROPERTY:
                    atoms = ()
                elif len(data) >= 24:
                    _, fmt, units = struct.unpack_from("<IB3xI", data, 12)
                    if fmt == 32 and len(data) >= 24 + 4 * units:
                        atoms = struct.unpack_from(f"<{units}I", data, 24)
                if prop == self._state and atoms is not None:
                    with self._lock:
                        self.writes.append((window, reply.id_base, atoms))
            data = data[length:]

    def by_owner(self, window):
        """The state names written for `window` by the client that made it
        (an X resource id carries its client's id base), one list per
        write, in order: not the window manager's. Complete once the context
        is left."""
        return [names for names in self._owners_requests(window) if names is not None]

    def before_last_map(self, window):
        """The state names of the last write for `window` by its client
        before that client last mapped it, which is what the window manager
        reads as the window appears; None when the client did not map it or
        wrote nothing before."""
        requests = self._owners_requests(window)
        maps = [i for i, names in enumerate(requests) if names is None]
        if not maps:
            return None
        writes = [names for names in requests[:maps[-1]] if names is not None]
        return writes[-1] if writes else None

    def _owners_requests(self, window):
        """The client's state writes (names) and maps (None) of `window`, in order."""
        window = int(window, 16)
        with self._lock:
            return [names for w, client, names in self.writes
                    if w == window and client == window & self._client_of]

    def __exit__(self, *exc):
        self._control.record_disable_context(self._context)
        self._control.sync()
        self._thread.join(5)
        self._control.record_free_context(self._context)
        with self._lock:
            self.writes = [(w, client, None if atoms is None else
                            [self._control.get_atom_name(a) for a in atoms])
                           for w, client, atoms in self.writes]
        self._control.close()
        self._recording.close()


def minimise(display, window):
    """Asks the window manager to minimise `window`, as its minimise button does."""
    subprocess.run(["xdotool", "windowminimize", window], env=dict(os.environ, DISPLAY=display),
                   capture_output=True, timeout=10)


def is_minimised(display, window):
    return "_NET_WM_STATE_HIDDEN" in _run(display, "xprop", "-id", window, "_NET_WM_STATE")


def active_window(display):
    """The id of the window the window manager has given the focus, or None."""
    match = re.search(r"window id # (0x[0-9a-f]+)", _run(display, "xprop", "-root", "_NET_ACTIVE_WINDOW"))
    return int(match.group(1), 16) if match else None


def press_key(display, window, key):
    """Activates `window` and presses `key` (an xdotool key name) as the user's keyboard does."""
    subprocess.run(["xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", key],
                   env=dict(os.environ, DISPLAY=display), capture_output=True, timeout=10)
