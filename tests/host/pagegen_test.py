#!/usr/bin/python3
"""kmr-pagegen as the build runs it, on small page scripts: the rewrites it
is asked for are made and hashed as made, and a rewrite that does not match
exactly as often as the rewrites file says fails the run, naming the
pattern, and leaves no store behind.

usage: pagegen_test.py KMR_PAGEGEN REWRITES_JSON
"""
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

PAGEGEN, REWRITES = sys.argv[1], sys.argv[2]
with open(REWRITES) as f:
    PATTERNS = {name: rule["pattern"] for name, rule in json.load(f).items()}

SCRIPT = ('const CONFIG = Object.freeze({\n'
          '  streamUrl: "http://127.0.0.1:8020/stream",\n'
          '  nowPlayingUrl: "http://127.0.0.1:9001/nowplaying.json",\n'
          '});\n'
          'const FALLBACK_VERSION = "0.0.0";\n')


def hash_source(text):
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"


class Rewrites(unittest.TestCase):
    # (what, script, options, expected script or None, expected error or None)
    CASES = [
        ("the version", SCRIPT, ["--version", "1.2.3"],
         SCRIPT.replace('"0.0.0"', '"1.2.3"'), None),
        ("the station host", SCRIPT, ["--station-host", "10.0.0.7"],
         SCRIPT.replace("127.0.0.1", "10.0.0.7"), None),
        ("both", SCRIPT, ["--station-host", "[::1]", "--version", "2.0"],
         SCRIPT.replace("127.0.0.1", "[::1]").replace('"0.0.0"', '"2.0"'), None),
        ("a version line written otherwise", SCRIPT.replace("FALLBACK_VERSION = ", "FALLBACK_VERSION="),
         ["--version", "1.2.3"], None,
         "/main.js: the version rewrite's pattern %s matched 0 times, not 1" % PATTERNS["version"]),
        ("a second version line", SCRIPT + 'const FALLBACK_VERSION = "9";\n', ["--version", "1.2.3"], None,
         "/main.js: the version rewrite's pattern %s matched 2 times, not 1" % PATTERNS["version"]),
        ("one station URL", SCRIPT.replace("nowPlayingUrl:", "feedUrl:"), ["--station-host", "10.0.0.7"], None,
         "/main.js: the stationHost rewrite's pattern %s matched 1 times, not 2" % PATTERNS["stationHost"]),
        ("a host that is not one", SCRIPT, ["--station-host", 'x";alert(1)//'], None,
         'invalid station host: x";alert(1)//'),
    ]

    def run_pagegen(self, script, options):
        tmp = self.enterContext(tempfile.TemporaryDirectory(prefix="kmr-pagegen-test-"))
        source = os.path.join(tmp, "main.js")
        with open(source, "w") as f:
            f.write(script)
        os.mkdir(os.path.join(tmp, "packed"))
        out = os.path.join(tmp, "store.cpp")
        done = subprocess.run([PAGEGEN, "--out", out, "--function", "test::store", "--bundle", "test_store",
                               "--packed-dir", os.path.join(tmp, "packed"), "--rewrites", REWRITES,
                               "--every-page-hash", "/main.js", "--file", "/main.js=" + source] + options,
                              capture_output=True, text=True, timeout=60)
        written = None
        if os.path.exists(out):
            with open(out) as f:
                written = f.read()
        return done, written, os.listdir(os.path.join(tmp, "packed"))

    def test_rewrites_are_made_as_asked_or_the_run_fails_naming_the_pattern(self):
        for what, script, options, expected, error in self.CASES:
            with self.subTest(what):
                done, store, packed = self.run_pagegen(script, options)
                if error is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn(hash_source(expected), store)
                    self.assertEqual(packed, ["main.js.br"])
                else:
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertEqual(done.stderr, "kmr-pagegen: " + error + "\n")
                    self.assertIsNone(store)
                    self.assertEqual(packed, [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
