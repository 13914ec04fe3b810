#!/usr/bin/python3
"""Checks the player's desktop installation and its Debian package.

Each subcommand installs or unpacks into a private scratch directory and
checks what lands there the way a Linux desktop would look for it; it prints
every problem found and exits 1 when there is any.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

from kmrdesktop.player import ProgramSession
from kmrdesktop.xserver import Xvfb
from kmrtest.procs import wait_until

APP_ID = "com.kalimora.player"
PROGRAM = "kalimora-player"
DESKTOP_FILE = f"usr/share/applications/{APP_ID}.desktop"
METAINFO_FILE = f"usr/share/metainfo/{APP_ID}.metainfo.xml"
# hicolor size directory -> pixel size of the square icon that belongs there
ICON_SIZES = {f"{n}x{n}": n for n in (16, 24, 32, 48, 64, 128, 256)}
ICON_SIZES["128x128@2"] = 256


def run(*cmd, env=None):
    result = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        raise SystemExit(f"command failed ({result.returncode}): {' '.join(map(str, cmd))}\n"
                         f"{result.stdout}{result.stderr}")
    return result.stdout


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


def icon_path(size_dir, ext="png", name=APP_ID):
    return f"usr/share/icons/hicolor/{size_dir}/apps/{name}.{ext}"


def expected_files():
    files = {f"usr/bin/{PROGRAM}", DESKTOP_FILE, METAINFO_FILE, icon_path("scalable", "svg")}
    return files | {icon_path(size_dir) for size_dir in ICON_SIZES}


def png_size(path):
    header = path.read_bytes()[:24]
    if header[:8] != b"\x89PNG\r\n\x1a\n" or header[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", header[16:24])


def check_tree(root):
    """Problems with the files installed under root (a DESTDIR with prefix /usr)."""
    problems = []
    present = {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink()}
    wanted = expected_files()
    problems += [f"missing: /{f}" for f in sorted(wanted - present)]
    problems += [f"not expected in the package: /{f}" for f in sorted(present - wanted)]

    program = root / "usr/bin" / PROGRAM
    if program.is_file() and not (os.access(program, os.X_OK) and program.read_bytes()[:4] == b"\x7fELF"):
        problems.append(f"/usr/bin/{PROGRAM} is not an executable ELF file")

    for size_dir, pixels in ICON_SIZES.items():
        icon = root / icon_path(size_dir)
        if icon.is_file() and png_size(icon) != (pixels, pixels):
            problems.append(f"/{icon_path(size_dir)} is {png_size(icon)}, expected a {pixels}x{pixels} PNG")
    svg = root / icon_path("scalable", "svg")
    if svg.is_file() and not ET.parse(svg).getroot().tag.endswith("svg"):
        problems.append(f"/{icon_path('scalable', 'svg')} is not an SVG document")
    return problems


def report(problems, what):
    for p in problems:
        print(f"FAIL: {p}")
    if problems:
        sys.exit(1)
    print(f"ok: {what}")


def cmd_install(args):
    root = fresh_dir(args.work / "root")
    env = dict(os.environ, DESTDIR=str(root))
    run(args.cmake, "--install", args.build_dir, "--prefix", "/usr", env=env)
    report(check_tree(root), f"cmake --install placed the player's files under {root}")


def desktop_entry(path):
    entry, group = {}, None
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("["):
            group = line.strip("[]")
        elif "=" in line and not line.startswith("#") and group == "Desktop Entry":
            key, value = line.split("=", 1)
            entry[key.strip()] = value.strip()
    return entry


def cmd_desktop(args):
    root = args.work / "root"
    desktop = root / DESKTOP_FILE
    run("desktop-file-validate", desktop)
    entry = desktop_entry(desktop)
    problems = []
    program = entry.get("Exec", "").split(" ")[0]
    if "/" in program or not (root / "usr/bin" / program).is_file():
        problems.append(f"Exec program {program!r} is not an installed program in /usr/bin")
    icon = entry.get("Icon", "")
    if not icon or not (root / icon_path("48x48", name=icon)).is_file():
        problems.append(f"Icon {icon!r} has no 48x48 icon in the hicolor theme")
    if entry.get("Type") != "Application" or entry.get("Terminal") != "false":
        problems.append("the entry is not a graphical application (Type/Terminal)")
    report(problems, f"{DESKTOP_FILE} is valid and names the installed program and icon")


def cmd_metainfo(args):
    root = args.work / "root"
    # Validates the metainfo file and that its launchable desktop entry is installed.
    run("appstreamcli", "validate-tree", "--no-net", "--strict", root)
    component = ET.parse(root / METAINFO_FILE).getroot()
    problems = []
    for binary in component.findall("provides/binary"):
        if not (root / "usr/bin" / binary.text).is_file():
            problems.append(f"provided binary {binary.text!r} is not installed in /usr/bin")
    releases = [r.get("version") for r in component.findall("releases/release")]
    if releases[:1] != [args.version]:
        problems.append(f"newest release is {releases[:1]}, the program is version {args.version}")
    report(problems, f"{METAINFO_FILE} is valid and matches the installed tree")


def needed_libraries(program):
    """Sonames the program links directly, from its dynamic section."""
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", program))


def owning_package(soname, program):
    """The Debian package that ships the library the loader picks for soname."""
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run("ldd", program), re.M))
    path = resolved.get(soname)
    if path is None:
        raise SystemExit(f"the loader does not resolve {soname}")
    for candidate in dict.fromkeys([path, os.path.realpath(path),
                                    re.sub(r"^/usr/", "/", path), "/usr" + path]):
        result = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if result.returncode == 0:
            return result.stdout.split(":", 1)[0]
    raise SystemExit(f"no installed package ships {path} ({soname})")


def depends_packages(depends):
    names = set()
    for clause in depends.split(","):
        for alternative in clause.split("|"):
            if alternative.strip():
                names.add(re.split(r"[\s(:]", alternative.strip())[0])
    return names


def cmd_deb(args):
    work = fresh_dir(args.work / "deb")
    run(args.cpack, "-G", "DEB", "--config", args.build_dir / "CPackConfig.cmake", "-B", work / "out")
    arch = run("dpkg", "--print-architecture").strip()
    debs = sorted((work / "out").glob("*.deb"))
    expected_name = f"{PROGRAM}_{args.version}_{arch}.deb"
    if [d.name for d in debs] != [expected_name]:
        raise SystemExit(f"FAIL: cpack made {[d.name for d in debs]}, expected [{expected_name}]")
    deb = debs[0]

    problems = []
    fields = {"Package": PROGRAM, "Version": args.version, "Architecture": arch,
              "Section": "sound", "Maintainer": "Kalimora"}
    for field, value in fields.items():
        actual = run("dpkg-deb", "--field", deb, field).strip()
        if actual != value:
            problems.append(f"{field} is {actual!r}, expected {value!r}")
    summary = run("dpkg-deb", "--field", deb, "Description").splitlines()[0]
    if summary != "Kalimora Desktop Player":
        problems.append(f"Description synopsis is {summary!r}")

    depends = run("dpkg-deb", "--field", deb, "Depends").strip()
    listed = depends_packages(depends)
    for soname in needed_libraries(args.program):
        package = owning_package(soname, args.program)
        if package not in listed:
            problems.append(f"Depends lacks {package}, which ships the linked {soname}: {depends!r}")
    print(f"Depends: {depends}")

    root = fresh_dir(work / "root")
    run("dpkg", "-x", deb, root)
    problems += check_tree(root)
    report(problems, f"{deb.name} holds the player's files and depends on the linked libraries")


def window_classes(display, title):
    """WM_CLASS (instance, class) of the window titled title, or None."""
    env = dict(os.environ, DISPLAY=display)
    found = subprocess.run(["xdotool", "search", "--name", f"^{title}$"],
                           capture_output=True, text=True, env=env).stdout.split()
    if not found:
        return None
    prop = subprocess.run(["xprop", "-id", found[0], "WM_CLASS"],
                          capture_output=True, text=True, env=env).stdout
    return tuple(re.findall(r'"([^"]*)"', prop)) or None


def cmd_window(args):
    """The installed program's window carries the class its menu entry names,
    which is how docks and task bars match the window to the entry."""
    root = args.work / "root"
    wm_class = desktop_entry(root / DESKTOP_FILE).get("StartupWMClass")
    with Xvfb() as xserver, ProgramSession(xserver.display, str(root / "usr/bin" / PROGRAM)) as session:
        player = session.launch()
        classes = wait_until(lambda: window_classes(xserver.display, "Kalimora Player"), 30, 0.2)
        diagnostics = player.stderr()
    problems = []
    if classes is None:
        problems.append(f"the installed program showed no window titled 'Kalimora Player':\n{diagnostics}")
    elif wm_class not in classes:
        problems.append(f"StartupWMClass={wm_class} matches neither part of the window's WM_CLASS {classes}")
    report(problems, f"the window's WM_CLASS {classes} matches StartupWMClass={wm_class}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("command", choices=["install", "desktop", "metainfo", "deb", "window"])
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--work", type=Path, required=True, help="private scratch directory")
    parser.add_argument("--program", type=Path, required=True, help="the built player")
    parser.add_argument("--version", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cpack", default="cpack")
    args = parser.parse_args()
    {"install": cmd_install, "desktop": cmd_desktop,
     "metainfo": cmd_metainfo, "deb": cmd_deb, "window": cmd_window}[args.command](args)


if __name__ == "__main__":
    main()
