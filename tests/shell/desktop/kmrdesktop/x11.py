"""Queries of top-level windows on a private display, through xprop and
xwininfo, as the window manager and the user see them."""

import os
import re
import subprocess


def _run(display, *args):
    return subprocess.run(list(args) + ["-display", display],
                          capture_output=True, text=True).stdout


def windows_of(display, pid):
    """Ids of the client windows (with _NET_WM_PID == pid) the WM manages."""
    out = _run(display, "xprop", "-root", "_NET_CLIENT_LIST")
    ids = re.findall(r"0x[0-9a-f]+", out)
    return [w for w in ids
            if re.search(rf"= {pid}\b", _run(display, "xprop", "-id", w, "_NET_WM_PID"))]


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
