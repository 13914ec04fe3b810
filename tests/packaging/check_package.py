#!/usr/bin/python3
"""Checks the player's desktop installation and its Debian package.

Each subcommand installs or unpacks into a private scratch directory and
checks what lands there the way a Linux desktop, Debian's package checker or
a reader of the manual page would look for it; it prints every problem found
and exits 1 when there is any.
"""

import argparse
import gzip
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
COPYRIGHT_FILE = f"usr/share/doc/{PROGRAM}/copyright"
CHANGELOG_FILE = f"usr/share/doc/{PROGRAM}/changelog.gz"
MANUAL_FILE = f"usr/share/man/man1/{PROGRAM}.1.gz"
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
    files = {f"usr/bin/{PROGRAM}", DESKTOP_FILE, METAINFO_FILE, icon_path("scalable", "svg"),
             COPYRIGHT_FILE, CHANGELOG_FILE, MANUAL_FILE}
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


def cmake_install(args, root):
    env = dict(os.environ, DESTDIR=str(fresh_dir(root)))
    run(args.cmake, "--install", args.build_dir, "--prefix", "/usr", env=env)
    return root


def cmd_install(args):
    root = cmake_install(args, args.work / "root")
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
              "Section": "sound", "Maintainer": args.maintainer}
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
    problems += differing_files(root, cmake_install(args, work / "installed"))
    report(problems, f"{deb.name} holds the player's files, the same as cmake --install, "
                     f"and depends on the linked libraries")


def differing_files(packaged, installed):
    """Files whose bytes differ between the package and cmake --install; the
    program is left out, as the package holds it stripped."""
    problems = []
    for path in sorted(packaged.rglob("*")):
        name = str(path.relative_to(packaged))
        if path.is_file() and name != f"usr/bin/{PROGRAM}":
            twin = installed / name
            if not twin.is_file() or twin.read_bytes() != path.read_bytes():
                problems.append(f"/{name} in the package differs from what cmake --install writes")
    return problems


LINTIAN_HINT = re.compile(r"^([EWIPXCON]): (\S+)(?: \w+)?: (\S+)(.*)$")


def lintian_hints(deb, work):
    """[(severity letter, tag, context)] that Debian's lintian gives deb; lintian
    reads no configuration and writes only under work."""
    env = dict(os.environ, HOME=str(work), TMPDIR=str(fresh_dir(work / "tmp")))
    result = subprocess.run(["lintian", "--no-cfg", "--fail-on", "none", "--display-level",
                             ">=warning", deb], capture_output=True, text=True, env=env)
    hints = [LINTIAN_HINT.match(line) for line in result.stdout.splitlines()]
    unread = [line for line, hint in zip(result.stdout.splitlines(), hints) if not hint]
    if result.returncode != 0 or unread:
        raise SystemExit(f"FAIL: lintian {deb} ended with {result.returncode}:\n"
                         f"{result.stdout}{result.stderr}")
    return [(h[1], h[3], h[4].strip()) for h in hints]


def without_files(deb, names, work):
    """A copy of deb without the files names (paths in the package)."""
    tree = fresh_dir(work / "tree")
    run("dpkg-deb", "-R", deb, tree)
    for name in names:
        (tree / name).unlink()
    md5sums = tree / "DEBIAN/md5sums"
    kept = [line for line in md5sums.read_text().splitlines() if line.split()[-1] not in names]
    md5sums.write_text("".join(f"{line}\n" for line in kept))
    copy = work / deb.name
    run("dpkg-deb", "--root-owner-group", "--build", tree, copy)
    return copy


def cmd_lintian(args):
    """Debian's package checker finds no error and no warning in the package.
    The same run over a copy without the manual page and the copyright file
    must name those two, so a checker that reads nothing cannot pass."""
    debs = sorted((args.work / "deb" / "out").glob("*.deb"))
    if len(debs) != 1:
        raise SystemExit(f"FAIL: expected the one package that packaging.deb made, found {debs}")
    work = fresh_dir(args.work / "lintian")
    problems = [f"lintian: {level}: {tag} {context}".rstrip()
                for level, tag, context in lintian_hints(debs[0], work) if level in "EW"]

    control = fresh_dir(work / "control")
    stripped = without_files(debs[0], [MANUAL_FILE, COPYRIGHT_FILE], control)
    found = {tag for _, tag, _ in lintian_hints(stripped, control)}
    for tag in ("no-manual-page", "no-copyright-file"):
        if tag not in found:
            problems.append(f"lintian did not name {tag} for a package without that file "
                            f"(it named {sorted(found)}), so its silence proves nothing")
    report(problems, f"lintian names no error and no warning in {debs[0].name}")


def gzip_header_problems(root, name):
    """gzip -n leaves out the file name and the time stamp."""
    header = (root / name).read_bytes()[:10]
    if header[:3] != b"\x1f\x8b\x08":
        return [f"/{name} is not gzip data"]
    problems = []
    if header[3] & 0x08:
        problems.append(f"/{name} records the original file name")
    if header[4:8] != b"\0\0\0\0":
        problems.append(f"/{name} records a time stamp")
    return problems


def cmd_documents(args):
    """The copyright file is machine-readable (DEP-5) and accounts for what the
    program carries; the changelog's newest entry is this version."""
    from debian.changelog import Changelog
    from debian.copyright import Copyright, Error as CopyrightError

    root = args.work / "root"
    problems = []
    for name in (CHANGELOG_FILE, MANUAL_FILE):
        problems += gzip_header_problems(root, name)

    try:
        with open(root / COPYRIGHT_FILE, encoding="utf-8") as f:
            copyright = Copyright(f, strict=True)
    except (CopyrightError, ValueError) as error:
        report([f"/{COPYRIGHT_FILE} is not machine-readable: {error}"], "")
    # The parser only warns about a Format it does not know.
    if not copyright.header.current_format():
        problems.append(f"/{COPYRIGHT_FILE} has Format {copyright.header.format!r}, "
                        f"not the current DEP-5 format")
    if list(copyright.header.upstream_contact) != [args.maintainer]:
        problems.append(f"Upstream-Contact is {copyright.header.upstream_contact}, "
                        f"expected [{args.maintainer!r}]")
    licence_texts = {p.license.synopsis: p.license.text for p in copyright.all_license_paragraphs()}
    # (a file the package carries or the program is compiled from, who must be named for it)
    for path, holder in ((f"usr/bin/{PROGRAM}", "Kalimora"), (METAINFO_FILE, "Kalimora"),
                         ("nlohmann/json.hpp", "Niels Lohmann")):
        paragraph = copyright.find_files_paragraph(path)
        if paragraph is None:
            problems.append(f"no Files paragraph covers {path}")
            continue
        licence = paragraph.license
        if holder not in paragraph.copyright:
            problems.append(f"the Copyright of {path} does not name {holder}: {paragraph.copyright!r}")
        if not (licence.text or licence_texts.get(licence.synopsis)):
            problems.append(f"the licence {licence.synopsis} of {path} has no text")
    own = copyright.find_files_paragraph(f"usr/bin/{PROGRAM}")
    project_licence = (args.source_dir / "LICENSE").read_text(encoding="utf-8")
    if own and " ".join(licence_texts.get(own.license.synopsis, "").split()) not in " ".join(
            project_licence.split()):
        problems.append(f"the text of {own.license.synopsis} is not the project's LICENSE")
    fonts = re.findall(r"family=([^:&]+)", (args.source_dir / "src/index.html").read_text())
    comment = " ".join((copyright.header.comment or "").split())
    problems += [f"the copyright file does not account for the page's web font {font}"
                 for font in (f.replace("+", " ") for f in fonts) if font not in comment]

    with gzip.open(root / CHANGELOG_FILE, "rt", encoding="utf-8") as f:
        changelog = Changelog(f, strict=True)
    newest = changelog[0]
    if (newest.package, str(newest.version)) != (PROGRAM, args.version):
        problems.append(f"the changelog's newest entry is {newest.package} {newest.version}, "
                        f"expected {PROGRAM} {args.version}")
    if newest.author != args.maintainer or not newest.changes():
        problems.append(f"the changelog's newest entry is signed {newest.author!r}, "
                        f"expected {args.maintainer!r}, and lists {len(newest.changes())} lines")
    report(problems, f"/{COPYRIGHT_FILE} is DEP-5 and /{CHANGELOG_FILE} starts at {args.version}")


# (what the build is given, the reason it must stop with); None: it succeeds.
# Each changelog case is the list of changes, each manual case a README whose
# section "s" the template takes.
DOCGEN_CASES = [
    ("changelog", "release 2026-12-16\n- Plays.\n\nrelease 1.0.3 2026-11-02\n- Shows.\n  More.\n",
     None),
    ("changelog", "release 1.0.4 2026-12-16\n- Plays.\n", "takes its version from project(VERSION)"),
    ("changelog", "release 2026-12-16\n- Plays.\nrelease 2026-11-02\n- Shows.\n",
     "an older release names its version"),
    ("changelog", "release 2026-13-16\n- Plays.\n", "not a YYYY-MM-DD date"),
    ("changelog", "release 2026-12-16\n", "lists no change"),
    ("changelog", "release 2026-12-16\nPlays.\n", "expected 'release ...'"),
    ("changelog", "# only a comment\n", "no release"),
    ("manual", "<!-- manual: s -->\nText with `code`.\n\n- an item\n  going on\n\n"
               "| A | B |\n|---|---|\n| `x` | y |\n\n    a --code line\n<!-- /manual -->\n", None),
    ("manual", "<!-- manual: s -->\nText.\n", "is not ended"),
    ("manual", "<!-- manual: s -->\n| A | B | C |\n|---|---|---|\n| 1 | 2 | 3 |\n<!-- /manual -->\n",
     "two-column tables"),
    ("manual", "<!-- manual: s -->\nSee [the notes](docs/x.md).\n<!-- /manual -->\n",
     "links cannot be followed"),
    ("manual", "<!-- manual: s -->\nAn `unpaired mark.\n<!-- /manual -->\n", "unpaired markup"),
    ("manual", "<!-- manual: s -->\nLeft \u2192 right.\n<!-- /manual -->\n", "no roff spelling"),
    ("manual", "<!-- manual: t -->\nText.\n<!-- /manual -->\n", "marks no section s"),
    ("manual", "<!-- manual: s -->\nA.\n<!-- /manual -->\n<!-- manual: u -->\nB.\n<!-- /manual -->\n",
     "takes no README section u"),
]


def cmd_docgen(args):
    """The package's documents are made from their sources or the build stops
    saying what is wrong with a source; a document that silently says less
    than its source is not made."""
    work = fresh_dir(args.work / "docgen")
    template = work / "page.1.in"
    template.write_text('.TH P 1 "@DATE@" "P @VERSION@"\n.SH NAME\np \\- @SUMMARY@\n'
                        '.SH DESCRIPTION\n@README s@\n')
    common = ["--package", PROGRAM, "--maintainer", args.maintainer, "--version", args.version]
    problems = []
    for number, (document, source, reason) in enumerate(DOCGEN_CASES):
        given, output = work / f"source-{number}", work / f"out-{number}"
        given.write_text(source, encoding="utf-8")
        if document == "changelog":
            options = ["--changes", given]
        else:
            options = ["--readme", given, "--template", template, "--date", "2026-12-16",
                       "--summary", "player"]
        result = subprocess.run([sys.executable, args.source_dir / "packaging/docgen.py", document,
                                 *common, *options, "--output", output],
                                capture_output=True, text=True)
        what = f"{document} from {source!r}"
        if reason is None and (result.returncode != 0 or not output.is_file()):
            problems.append(f"{what} failed: {result.stderr.strip()}")
        elif reason is None and document == "changelog":
            from debian.changelog import Changelog
            entries = [(str(e.version), " ".join(" ".join(e.changes()).split()))
                       for e in Changelog(output.read_text(), strict=True)]
            if entries != [(args.version, "* Plays."), ("1.0.3", "* Shows. More.")]:
                problems.append(f"{what} gave the entries {entries}")
        elif reason is None and document == "manual":
            text, warnings = rendered_manual(output, work)
            shown = (r"^ +Text with code\.$", r"^ +\u2022 an item going on$", r"^ +x +y$",
                     r"^ +a --code line$")
            if warnings or not all(re.search(line, text, re.M) for line in shown):
                problems.append(f"{what} renders as {text!r} with warnings {warnings!r}")
        elif reason is not None and (result.returncode == 0 or output.exists()
                                     or reason not in result.stderr):
            problems.append(f"{what} gave exit status {result.returncode} and {result.stderr!r}, "
                            f"expected a failure saying {reason!r}")
    report(problems, f"docgen makes the documents or says what is wrong, in "
                     f"{len(DOCGEN_CASES)} cases")


def rendered_manual(path, home):
    """The manual page as man shows it on an 80-column terminal, and what groff
    and man warned about; man's home is the scratch folder home."""
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat",
               HOME=str(home))
    env.pop("MAN_KEEP_FORMATTING", None)
    result = subprocess.run(["man", "--warnings=w", "-E", "UTF-8", "-l", path],
                            capture_output=True, text=True, env=env)
    if result.returncode != 0:
        raise SystemExit(f"FAIL: man -l {path} ended with {result.returncode}:\n{result.stderr}")
    return result.stdout, result.stderr


def cmd_manual(args):
    """The installed manual page renders without warnings within 80 columns,
    names this version and says what the README says the player prints and
    leaves behind."""
    text, warnings = rendered_manual(args.work / "root" / MANUAL_FILE, fresh_dir(args.work / "man"))
    problems = [f"man: {line}" for line in warnings.splitlines()]
    lines = text.splitlines()
    problems += [f"wider than 80 columns: {line!r}" for line in lines if len(line) > 80]
    if not lines or not lines[0].startswith("KALIMORA-PLAYER(1)"):
        problems.append(f"the page's heading is {lines[:1]}, expected KALIMORA-PLAYER(1)")
    if not lines or not re.match(rf"Kalimora Player {re.escape(args.version)}\s", lines[-1]):
        problems.append(f"the page's footer {lines[-1:]} does not name version {args.version}")
    sections = {line for line in lines if re.fullmatch(r"[A-Z][A-Z ]+", line)}
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "DIAGNOSTICS", "EXIT STATUS", "FILES",
                    "REPORTING BUGS"):
        if section not in sections:
            problems.append(f"no section {section} (sections: {sorted(sections)})")

    # Words hyphenated at a line's end are joined again, spaces made single.
    flat = " ".join(re.sub("\u2010\n\\s*", "", text).split())
    readme = (args.source_dir / "README.md").read_text(encoding="utf-8")
    facts = [" ".join(code.split()) for code in re.findall(r"`([^`]+)`", readme)
             if code.startswith(("[KMR]", "~/"))]
    facts += ["101", args.maintainer]
    problems += [f"the page does not say {fact!r}" for fact in facts if fact not in flat]
    report(problems, f"/{MANUAL_FILE} renders cleanly and says the README's {len(facts) - 2} "
                     f"lines and folders")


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
    parser.add_argument("command", choices=["install", "desktop", "metainfo", "deb", "lintian",
                                            "documents", "manual", "docgen", "window"])
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--source-dir", type=Path, required=True)
    parser.add_argument("--work", type=Path, required=True, help="private scratch directory")
    parser.add_argument("--program", type=Path, required=True, help="the built player")
    parser.add_argument("--version", required=True)
    parser.add_argument("--maintainer", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cpack", default="cpack")
    args = parser.parse_args()
    {"install": cmd_install, "desktop": cmd_desktop, "metainfo": cmd_metainfo, "deb": cmd_deb,
     "lintian": cmd_lintian, "documents": cmd_documents, "manual": cmd_manual, "docgen": cmd_docgen,
     "window": cmd_window}[args.command](args)


if __name__ == "__main__":
    main()
