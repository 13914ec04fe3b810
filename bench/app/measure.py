"""What the whole-program benchmark measures of a running program: the CPU
time and the proportional memory (PSS) of its whole process tree, and the
moment its page first shows on the private X screen.

A program's tree is the program's process and every descendant found through
/proc (WebKit's web and network processes, Chromium's zygotes, renderers and
utility processes), re-read at each sample so that children started late are
counted too."""

import os
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def _stat_fields(pid):
    """Fields 3 onwards of /proc/PID/stat (after the command name)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(") ", 1)[1].split()


def tree(root):
    """PIDs of root and all its living descendants."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            ppid = int(_stat_fields(name)[1])
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(name))
    found, pending = [], [root]
    while pending:
        pid = pending.pop()
        found.append(pid)
        pending.extend(children.get(pid, ()))
    return found


def processes(root):
    """{pid: command name} of root and its living descendants."""
    found = {}
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                found[pid] = f.read().strip()
        except OSError:  # ended meanwhile
            continue
    return found


def cpu_ticks(pids):
    """{pid: utime + stime in clock ticks} of the processes still there."""
    ticks = {}
    for pid in pids:
        try:
            fields = _stat_fields(pid)
        except (FileNotFoundError, ProcessLookupError):
            continue
        ticks[pid] = int(fields[11]) + int(fields[12])
    return ticks


def cpu_shares(roots, seconds):
    """CPU time each tree of roots used during the next `seconds` of wall
    time, as percentages of one core. Processes that start inside the window
    count from zero; processes that end inside it count up to their last
    sample."""
    def sample():
        return [cpu_ticks(tree(root)) for root in roots]
    before = sample()
    last = [dict(b) for b in before]
    start = time.monotonic()
    deadline = start + seconds
    while time.monotonic() < deadline:
        time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
        for seen, now in zip(last, sample()):
            seen.update(now)
    elapsed = time.monotonic() - start
    return [100.0 * sum(t - b.get(pid, 0) for pid, t in l.items()) / CLK_TCK / elapsed
            for b, l in zip(before, last)]


def pss_kib(pids):
    """Sum of the Pss lines of /proc/PID/smaps_rollup over pids."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    return total


class Screen:
    """The root window of an X display, read through GDK."""

    def __init__(self, display):
        os.environ["DISPLAY"] = display  # GDK opens its default display first
        Gdk.init([])
        self.display = Gdk.Display.open(display)
        if self.display is None:
            raise RuntimeError(f"cannot open display {display}")
        self.root = self.display.get_default_screen().get_root_window()

    def count(self, rgb, area):
        """Pixels of colour rgb (r, g, b) inside area (x, y, width, height)."""
        pixbuf = Gdk.pixbuf_get_from_window(self.root, *area)
        if pixbuf is None:
            return 0
        return pixbuf.get_pixels().count(bytes(rgb))

    def wait_for_colour(self, rgb, area, pixels, timeout, interval=0.01, shown=True):
        """Monotonic time of the first screen read whose area holds at least
        `pixels` pixels of rgb (with shown=False: fewer), or None after
        timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if (self.count(rgb, area) >= pixels) == shown:
                return time.monotonic()
            time.sleep(interval)
        return None

    def close(self):
        self.display.close()
