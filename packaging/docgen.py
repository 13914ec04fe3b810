#!/usr/bin/python3
"""Makes the package's documents from the files that hold their facts.

changelog  the Debian changelog, from the list of changes in the tree
copyright  the machine-readable copyright file, from LICENSE, the page's
           font request and the copyright notices of the JSON headers the
           program is compiled with
manual     the manual page, from its roff template and the README's sections
           marked <!-- manual: NAME --> ... <!-- /manual -->

Every input that does not have the expected shape stops the build with the
reason, rather than giving a document that says less than its source.
"""

import argparse
import datetime
import email.utils
import re
import sys
import textwrap
import urllib.parse
from pathlib import Path

COPYRIGHT_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


class SourceError(Exception):
    pass


def release_time(date):
    """A YYYY-MM-DD date as midnight UTC, so every build writes the same text."""
    try:
        day = datetime.date.fromisoformat(date)
    except ValueError:
        raise SourceError(f"not a YYYY-MM-DD date: {date!r}") from None
    return datetime.datetime(day.year, day.month, day.day, tzinfo=datetime.timezone.utc)


# --- changelog -------------------------------------------------------------

def read_releases(path, version):
    """[(version, date, [change, ...])] newest first; the newest release's
    version is `version`, every older one names its own."""
    releases = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        where = f"{path}:{number}"
        if not line.strip() or line.startswith("#"):
            continue
        heading = re.fullmatch(r"release (?:(\S+) )?(\d{4}-\d{2}-\d{2})", line)
        if heading:
            named, date = heading.groups()
            if not releases and named:
                raise SourceError(f"{where}: the newest release takes its version from "
                                  f"project(VERSION); write 'release {date}'")
            if releases and not named:
                raise SourceError(f"{where}: an older release names its version: "
                                  f"'release VERSION {date}'")
            release_time(date)
            releases.append((named or version, date, []))
        elif not releases:
            raise SourceError(f"{where}: a change before the first 'release' line")
        elif line.startswith("- "):
            releases[-1][2].append(line[2:].strip())
        elif line.startswith("  ") and releases[-1][2]:
            releases[-1][2][-1] += " " + line.strip()
        else:
            raise SourceError(f"{where}: expected 'release ...', '- change' or an indented "
                              f"continuation, got {line!r}")
    if not releases:
        raise SourceError(f"{path}: no release")
    empty = [v for v, _, changes in releases if not changes]
    if empty:
        raise SourceError(f"{path}: release {empty[0]} lists no change")
    return releases


def changelog(package, releases, maintainer):
    entries = []
    for version, date, changes in releases:
        lines = [f"{package} ({version}) unstable; urgency=medium", ""]
        for change in changes:
            lines += textwrap.wrap(change, width=78, initial_indent="  * ",
                                   subsequent_indent="    ", break_on_hyphens=False)
        stamp = email.utils.format_datetime(release_time(date))
        lines += ["", f" -- {maintainer}  {stamp}"]
        entries.append("\n".join(lines) + "\n")
    return "\n".join(entries)


# --- copyright -------------------------------------------------------------

def field(name, text):
    """A deb822 field whose value may span lines: continuation lines start with
    a space, empty lines become ' .'."""
    first, *rest = text.split("\n")
    lines = [f"{name}: {first}".rstrip()]
    lines += [f" {line}" if line.strip() else " ." for line in rest]
    return "\n".join(lines)


def wrapped_field(name, text):
    return textwrap.fill(text, width=79, initial_indent=f"{name}: ", subsequent_indent=" ",
                         break_on_hyphens=False, break_long_words=False)


def read_license(path):
    """(copyright holders, licence text) of an MIT LICENSE file."""
    text = path.read_text(encoding="utf-8").strip()
    title, notice, body = (part.strip() for part in text.split("\n\n", 2))
    holders = re.fullmatch(r"Copyright \(c\) (.+)", notice)
    if title != "MIT License" or not holders:
        raise SourceError(f"{path}: expected 'MIT License', a 'Copyright (c) ...' line, then "
                          f"the licence text")
    return holders.group(1), body


def page_fonts(index_html):
    """Families the page asks the web font service for, in the page's order."""
    html = index_html.read_text(encoding="utf-8")
    sheets = re.findall(r'href="(https://fonts\.googleapis\.com/css2\?[^"]+)"', html)
    if len(sheets) != 1:
        raise SourceError(f"{index_html}: expected one font style sheet, found {len(sheets)}")
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(sheets[0].replace("&amp;", "&")).query)
    return [family.split(":")[0] for family in query.get("family", [])]


def json_notices(include_dir):
    """Copyright holders of the JSON library's headers; each must be under MIT."""
    headers = sorted(Path(include_dir, "nlohmann").rglob("*.hpp"))
    if not headers:
        raise SourceError(f"no JSON library headers under {include_dir}/nlohmann")
    holders = []
    for header in headers:
        text = header.read_text(encoding="utf-8")
        for licence in re.findall(r"SPDX-License-Identifier: (\S+)", text):
            if licence != "MIT":
                raise SourceError(f"{header} is under {licence}, not MIT")
        holders += re.findall(r"SPDX-FileCopyrightText: (.+)", text)
    return list(dict.fromkeys(holders))


def join_words(words):
    return ", ".join(words[:-1]) + " and " + words[-1] if len(words) > 1 else "".join(words)


def copyright_file(package, maintainer, license_path, index_html, json_include, json_version):
    holders, licence = read_license(license_path)
    fonts = page_fonts(index_html)
    header = [
        f"Format: {COPYRIGHT_FORMAT}",
        f"Upstream-Name: {package}",
        f"Upstream-Contact: {maintainer}",
        wrapped_field("Comment",
            "The program carries its page, the station logo and its icons, all "
            "made from the project's own sources; the logo's lettering is drawn "
            "in DejaVu Sans, no font file is shipped. The page draws its text in "
            f"the web fonts {join_words(fonts)}, which the package does not ship: "
            "the page loads them at run time from Google Fonts "
            "(https://fonts.google.com), which publishes them under the SIL Open "
            "Font License, Version 1.1."),
    ]
    own = ["Files: *", f"Copyright: {holders}", "License: Expat"]
    json = [
        "Files: nlohmann/*",
        field("Copyright", "\n".join(json_notices(json_include))),
        "License: Expat",
        wrapped_field("Comment",
            f"JSON for Modern C++ {json_version} (https://github.com/nlohmann/json), "
            "a header-only library: the program is compiled with its headers, "
            "nlohmann/* in the include path."),
    ]
    text = [field("License", "Expat\n" + licence)]
    return "\n\n".join("\n".join(p) for p in (header, own, json, text)) + "\n"


# --- manual page -----------------------------------------------------------

# Characters the README may use beyond ASCII, as roff writes them.
ROFF_GLYPHS = {"\u2014": r"\(em", "\u2013": r"\(en", "\u00d7": r"\(mu", "\u2026": "..."}


def roff_text(text, code=False):
    out = []
    for ch in text:
        if ch == "\\":
            out.append(r"\e")
        elif code and ch == "-":
            out.append(r"\-")
        elif ch in ROFF_GLYPHS:
            out.append(ROFF_GLYPHS[ch])
        elif ord(ch) > 127:
            raise SourceError(f"no roff spelling for {ch!r} in {text!r}")
        else:
            out.append(ch)
    return "".join(out)


def roff_inline(text):
    """Markdown's `code` and **bold** as bold; plain text escaped for roff."""
    if "](" in text:
        raise SourceError(f"links cannot be followed in a manual page: {text!r}")
    parts = re.split(r"(`[^`]+`|\*\*[^*]+\*\*)", text)
    out = []
    for part in parts:
        if part.startswith("`"):
            out.append(r"\fB" + roff_text(part[1:-1], code=True) + r"\fR")
        elif part.startswith("**"):
            out.append(r"\fB" + roff_text(part[2:-2]) + r"\fR")
        else:
            if "`" in part or "*" in part:
                raise SourceError(f"unpaired markup in {text!r}")
            out.append(roff_text(part))
    line = "".join(out)
    return r"\&" + line if line.startswith((".", "'")) else line


def table_cells(row):
    return [cell.strip() for cell in row.strip().strip("|").split("|")]


def roff_block(lines):
    """One Markdown block (paragraph, list, table or indented code) as roff."""
    if all(line.startswith("    ") for line in lines):
        code = [roff_text(line[4:], code=True) for line in lines]
        return [".PP", ".RS 4", ".nf", *(r"\&" + c for c in code), ".fi", ".RE"]
    if lines[0].startswith("|"):
        if len(lines) < 3 or not re.fullmatch(r"\|(\s*:?-+:?\s*\|)+", lines[1].replace(" ", "")):
            raise SourceError(f"a table needs a heading row and a separator row: {lines[:2]}")
        out = []
        for row in lines[2:]:
            cells = table_cells(row)
            if len(cells) != 2:
                raise SourceError(f"a manual page takes two-column tables: {row!r}")
            out += [".TP", roff_inline(cells[0]), roff_inline(cells[1])]
        return out
    if lines[0].startswith("- "):
        items = []
        for line in lines:
            if line.startswith("- "):
                items.append(line[2:].strip())
            elif line.startswith("  "):
                items[-1] += " " + line.strip()
            else:
                raise SourceError(f"a list item goes on indented by two spaces: {line!r}")
        return [roff for item in items for roff in (r".IP \(bu 2", roff_inline(item))]
    if lines[0].startswith(("#", ">", "![", "<")):
        raise SourceError(f"a manual page section holds no headings, quotes, images or "
                          f"markup: {lines[0]!r}")
    # Markup may go on over a line break, so the paragraph is one line of roff.
    return [".PP", roff_inline(" ".join(line.strip() for line in lines))]


def readme_sections(readme):
    """{name: [roff line, ...]} of the README's marked sections."""
    sections, name, block, blocks = {}, None, [], []
    for number, line in enumerate(readme.read_text(encoding="utf-8").splitlines(), 1):
        start = re.fullmatch(r"<!-- manual: ([\w-]+) -->", line)
        if start:
            if name:
                raise SourceError(f"{readme}:{number}: section {start[1]} starts inside {name}")
            name, blocks, block = start[1], [], []
        elif line == "<!-- /manual -->":
            if not name:
                raise SourceError(f"{readme}:{number}: an end marker without a start")
            blocks += [block] if block else []
            if name in sections:
                raise SourceError(f"{readme}:{number}: section {name} is marked twice")
            sections[name] = [roff for b in blocks for roff in roff_block(b)]
            name = None
        elif name and not line.strip():
            blocks += [block] if block else []
            block = []
        elif name:
            block.append(line)
    if name:
        raise SourceError(f"{readme}: section {name} is not ended")
    return sections


def manual_page(template, readme, substitutions):
    sections = readme_sections(readme)
    used, out = set(), []
    for line in template.read_text(encoding="utf-8").splitlines():
        include = re.fullmatch(r"@README ([\w-]+)@", line)
        if include:
            if include[1] not in sections:
                raise SourceError(f"{template}: the README marks no section {include[1]}")
            used.add(include[1])
            out += sections[include[1]]
            continue
        for key, value in substitutions.items():
            line = line.replace(f"@{key}@", value)
        if re.search(r"@[A-Z_]+@", line):
            raise SourceError(f"{template}: unknown placeholder in {line!r}")
        out.append(line)
    unused = sorted(set(sections) - used)
    if unused:
        raise SourceError(f"{template} takes no README section {', '.join(unused)}")
    # A paragraph macro right after a section heading adds nothing.
    text = "\n".join(out) + "\n"
    return re.sub(r"^(\.S[HS] .*)\n\.PP\n", r"\1\n", text, flags=re.M)


# ---------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="document", required=True)
    for name in ("changelog", "copyright", "manual"):
        p = sub.add_parser(name)
        p.add_argument("--output", type=Path, required=True)
        p.add_argument("--package", required=True)
        p.add_argument("--maintainer", required=True)
        if name in ("changelog", "manual"):
            p.add_argument("--version", required=True)
    sub.choices["changelog"].add_argument("--changes", type=Path, required=True)
    c = sub.choices["copyright"]
    c.add_argument("--license", type=Path, required=True)
    c.add_argument("--page", type=Path, required=True, help="the page document")
    c.add_argument("--json-include", type=Path, required=True)
    c.add_argument("--json-version", required=True)
    m = sub.choices["manual"]
    m.add_argument("--template", type=Path, required=True)
    m.add_argument("--readme", type=Path, required=True)
    m.add_argument("--date", required=True)
    m.add_argument("--summary", required=True)
    args = parser.parse_args()

    try:
        if args.document == "changelog":
            text = changelog(args.package, read_releases(args.changes, args.version),
                             args.maintainer)
        elif args.document == "copyright":
            text = copyright_file(args.package, args.maintainer, args.license, args.page,
                                  args.json_include, args.json_version)
        else:
            release_time(args.date)
            text = manual_page(args.template, args.readme, {
                "PACKAGE": roff_text(args.package, code=True),
                "VERSION": roff_text(args.version),
                "DATE": args.date,
                "SUMMARY": roff_text(args.summary),
                "MAINTAINER": roff_text(args.maintainer),
            })
    except (SourceError, OSError) as error:
        sys.exit(f"docgen {args.document}: {error}")
    args.output.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
