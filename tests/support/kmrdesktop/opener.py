"""A recording URL opener registered in a test's own XDG directories."""

import os

from kmrtest import procs


def recording_opener(root):
    """A private desktop under `root` whose default handler for http, https
    and mailto records the URL it is given instead of opening a browser, and
    beside it (in `environment_record`) the GLIBC_TUNABLES it was started
    with, or "(unset)". Returns the record file (one URL a line) and the
    environment that makes a program use this desktop."""
    os.makedirs(root, exist_ok=True)
    record = os.path.join(root, "opened.txt")
    script = os.path.join(root, "opener.sh")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "${GLIBC_TUNABLES-(unset)}" >> "%s"\n'
                'printf "%%s\\n" "$1" >> "%s"\n' % (environment_record(record), record))
    os.chmod(script, 0o755)
    apps = os.path.join(root, "data", "applications")
    os.makedirs(apps)
    schemes = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto"]
    with open(os.path.join(apps, "kmr-test-opener.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nMimeType=%s;\n"
                % (script, ";".join(schemes)))
    os.makedirs(os.path.join(root, "config"))
    with open(os.path.join(root, "config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n")
        for s in schemes:
            f.write("%s=kmr-test-opener.desktop\n" % s)
    # The system data folders stay (GTK needs its schemas); the private
    # mimeapps.list makes the recorder the default handler.
    env = {"XDG_DATA_HOME": os.path.join(root, "data"), "XDG_CONFIG_HOME": os.path.join(root, "config"),
           "XDG_CONFIG_DIRS": os.path.join(root, "config")}
    return record, env


def environment_record(record):
    """The file beside `record` where the recorder writes the GLIBC_TUNABLES
    of each start, one a line."""
    return record + ".tunables"


def wait_opened(record, count, timeout=10):
    """The URLs the recorder of `record` has been given, once there are
    `count` of them or `timeout` seconds have passed."""
    def opened():
        try:
            with open(record) as f:
                return f.read().split()
        except FileNotFoundError:
            return []
    procs.wait_until(lambda: len(opened()) >= count, timeout, 0.1)
    return opened()
