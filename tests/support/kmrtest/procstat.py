"""What a running process holds, read from /proc: threads, open descriptors,
resident memory, its children and its environment."""

import os

from . import procs


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def thread_names(pid, containing=""):
    """The names of pid's threads (as the kernel keeps them: their last 15
    characters) that contain `containing`."""
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/comm") as f:
            names.append(f.read().strip())
    return sorted(name for name in names if containing in name)


def holdings(pid):
    """(threads, descriptors) of pid now."""
    return threads(pid), descriptors(pid)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def children(pid, name):
    """Process ids of the direct children of pid whose command name is name."""
    return [p.pid for p in procs.process_stats() if p.parent == pid and p.name == name]


def environ(pid):
    """The bytes of the environment pid was started with, NUL-separated, as
    the process has left them (glibc, say, cuts GLIBC_TUNABLES at each ':'
    where it parses it)."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        return f.read()


def settle_to(pid, expected, timeout=5):
    """Polls until pid holds exactly `expected` (threads, descriptors);
    returns what it holds at the end (equal to expected on success)."""
    procs.wait_until(lambda: holdings(pid) == expected, timeout, 0.05)
    return holdings(pid)


def describe_descriptors(pid):
    """Where each open descriptor of pid points, for failure messages."""
    out = []
    for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        try:
            out.append(f"{fd} -> {os.readlink(f'/proc/{pid}/fd/{fd}')}")
        except OSError:
            pass
    return ", ".join(out)
