#!/usr/bin/python3
"""The Windows resource script compiles with mingw-w64's windres and carries
the icon group 32512 (six PNG images: 32, 16, 24, 48, 64, 256), the version
record and the manifest.

usage: KMR_VERSION=<project version> windows_resources_test.py SOURCE_DIR PRODUCT_DIR
PRODUCT_DIR is the build's folder of the generated product.h.
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

SOURCE, PRODUCT_DIR = sys.argv[1:3]
VERSION = os.environ["KMR_VERSION"]  # project(VERSION), from ctest
RC = os.path.join(SOURCE, "native", "windows", "app.rc")
ICO = os.path.join(SOURCE, "native", "icons", "icon.ico")
WINDRES = ["x86_64-w64-mingw32-windres", "--preprocessor=cpp", "--preprocessor-arg=-DRC_INVOKED"]


class WindowsResources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as tmp:
            obj = os.path.join(tmp, "app.res.o")
            subprocess.run(WINDRES + ["--include-dir", PRODUCT_DIR, RC, "-O", "coff", "-o", obj],
                           check=True, cwd=os.path.dirname(RC))
            cls.rc = subprocess.run(WINDRES + ["-i", obj, "-J", "coff", "-O", "rc"], check=True,
                                    capture_output=True, text=True).stdout

    def test_icon_group_32512_lists_six_32_bit_images_in_order(self):
        group = self.rc[self.rc.index("32512 14 /* RT_GROUP_ICON */"):]
        sizes = [int(w, 8) for w in re.findall(r'"\\(\d{3})\\\d{3}\\000\\000", 1, 32,', group)]
        self.assertEqual(sizes, [32, 16, 24, 48, 64, 0])  # 0 stands for 256

    def test_icon_file_images_are_png(self):
        with open(ICO, "rb") as f:
            data = f.read()
        _, kind, count = struct.unpack_from("<HHH", data, 0)
        self.assertEqual((kind, count), (1, 6))
        for i, size in enumerate([32, 16, 24, 48, 64, 256]):
            w, h, _, _, _, bits, length, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
            self.assertEqual((w or 256, h or 256, bits), (size, size, 32))
            self.assertEqual(data[offset:offset + 8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack_from(">II", data, offset + 16), (size, size))

    def test_version_record(self):
        numbers = ", ".join((VERSION.split(".") + ["0"] * 4)[:4])
        self.assertIn("FILEVERSION %s" % numbers, self.rc)
        self.assertIn("PRODUCTVERSION %s" % numbers, self.rc)
        self.assertIn("FILEOS 0x40004", self.rc)
        self.assertIn("FILETYPE 0x1", self.rc)
        self.assertIn('BLOCK "000004b0"', self.rc)
        for key, value in [("CompanyName", "Kalimora"), ("FileDescription", "Kalimora Player"),
                           ("FileVersion", VERSION), ("ProductName", "Kalimora Player"),
                           ("ProductVersion", VERSION)]:
            self.assertIn('VALUE "%s", "%s"\n' % (key, value), self.rc)
        self.assertIn('VALUE "Translation", 0x0, 1200', self.rc)

    def test_manifest_asks_for_common_controls_6(self):
        self.assertIn("1 24 /* RT_MANIFEST */", self.rc)
        with open(os.path.join(os.path.dirname(RC), "app.manifest")) as f:
            manifest = f.read()
        self.assertIn('name="Microsoft.Windows.Common-Controls"', manifest)
        self.assertIn('version="6.0.0.0"', manifest)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
