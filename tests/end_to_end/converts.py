"""What converts: the listing a good image gives, whatever its layout."""

import os
import stat
import subprocess
import unittest

from . import harness
from .harness import (
    CONVERTED, EXAMPLES, EXPECTED, Folder, GOOD, HEADER, LONGER_LISTING, WORDS, coe,
    data_lines, listing, not_hex
)


class Converts(unittest.TestCase):
    def test_example(self):
        with Folder(self) as folder:
            folder.input.write_bytes((EXAMPLES / "Romfile.COE").read_bytes())
            self.assertEqual(folder.run(), (CONVERTED, 0))
            self.assertEqual(folder.listing(), EXPECTED.read_bytes())

    def test_same_listing_whatever_the_layout(self):
        lines = HEADER + data_lines()
        layouts = {
            "crlf": GOOD,
            "lf": coe(lines, b"\n"),
            "mixed line ends": b"".join(l + (b"\n" if i % 2 else b"\r\n") for i, l in enumerate(lines)),
            "no line end after the last line": GOOD[:-2],
            "trailing empty line": GOOD + b"\r\n",
            "trailing comment and data": GOOD + b"; end of image\r\n" + coe(data_lines()),
            "ctrl-z and junk after the data": GOOD + b"\x1a" + bytes(range(256)) * 4,
            "headers with commas, nul and long lines": coe(
                [b"a,b,c;", b"\x00\x1b,,", b"x" * 200] + data_lines()),
            "spaces after the last separator": coe(HEADER + [l + b"    " for l in data_lines()]),
        }
        for name, content in layouts.items():
            with self.subTest(name), Folder(self) as folder:
                folder.input.write_bytes(content)
                self.assertEqual(folder.run(), (CONVERTED, 0))
                self.assertEqual(folder.listing(), listing())

    def test_huge_tail_ignored(self):
        # The 131 lines, then a sparse tail up to 1 GiB: the run reads only
        # what it needs, so the tail costs neither time nor memory.
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            os.truncate(folder.input, 1 << 30)
            self.assertEqual(folder.run(), (CONVERTED, 0))
            self.assertEqual(folder.listing(), listing())

    def test_arguments_ignored(self):
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            self.assertEqual(folder.run(args=["other.COE", "-h", "/?"]), (CONVERTED, 0))
            self.assertEqual(folder.listing(), listing())
            self.assertFalse((folder.path / "other.COE").exists())

    def test_fields_copied_by_position(self):
        # Only a space first becomes '0'; short fields reach back over the
        # comma; nothing is checked to be hex; a NUL ends its record.
        first = (b"  1A,  2B, 3C,2D, 4E, F,  5A,   ,  1A,\t2B,  xy, ghi, 1\x00, 2B3,"
                 b" ;1A, 2B3;, tail")
        records = [b"02B1A", b",2D3C", b", F4E", b"0  5A", b"\t2B1A", b"ghixy", b"2B31", b"2B31A"]
        with Folder(self) as folder:
            folder.input.write_bytes(coe(HEADER + [first] + data_lines()[1:]))
            self.assertEqual(folder.run(stderr=not_hex(2, 4, b",2D3C", count=6)), (CONVERTED, 2))
            self.assertEqual(folder.listing(), listing(records + WORDS[8:]))

    def test_longer_listing_replaced_whole(self):
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            folder.output.write_bytes(LONGER_LISTING)
            self.assertEqual(folder.run(), (CONVERTED, 0))
            self.assertEqual(folder.listing(), listing())

    def test_hidden_listing_replaced(self):
        # Windows will not create a file anew over a hidden one: the program
        # writes a new file beside it and puts that in its place, hidden as
        # and a system file, as the old one was.  The listing is then another file (another file
        # index, which is the inode under Wine), and the old one, held open
        # here, still holds its own bytes and has no name left: the listing
        # was replaced, neither emptied and written again nor copied over.
        # (Wine creates anew over a hidden file, and its ReplaceFileW gives
        # the new file none of the old one's attributes: the program makes
        # its new file hidden itself when the old one is.)
        if harness.WINE is None:
            self.skipTest("not a Windows build run by Wine: only Windows hides files")
        launcher = harness.WINE[0]

        def attributes(folder):
            shown = subprocess.run(launcher + ["attrib", "Romfile.HEX"], cwd=folder.path,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   check=True, timeout=120).stdout
            return shown.split(b"Z:")[0]

        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            folder.output.write_bytes(LONGER_LISTING)
            for mark in ("+h", "+s"):  # Wine's attrib takes one a run
                subprocess.run(launcher + ["attrib", mark, "Romfile.HEX"], cwd=folder.path,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True,
                               timeout=120)
            self.assertIn(b"H", attributes(folder), "attrib did not hide the listing")
            self.assertIn(b"S", attributes(folder), "attrib did not make it a system file")
            with open(folder.output, "rb") as old:
                self.assertEqual(folder.run(), (CONVERTED, 0))
                self.assertNotEqual(os.stat(folder.output).st_ino, os.fstat(old.fileno()).st_ino)
                self.assertEqual(os.fstat(old.fileno()).st_nlink, 0)
                self.assertEqual(os.pread(old.fileno(), len(LONGER_LISTING) + 1, 0),
                                 LONGER_LISTING)
            self.assertEqual(folder.listing(), listing())
            self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])
            self.assertIn(b"H", attributes(folder), "the new listing is not hidden")
            self.assertIn(b"S", attributes(folder), "the new listing is no system file")

    def test_fifo_listing_with_a_reader(self):
        # A listing that is a FIFO has nothing to empty: the run writes the
        # listing into it, and the reader at the other end gets exactly that.
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            os.mkfifo(folder.output)
            reader = subprocess.Popen(["cat", "Romfile.HEX"], cwd=folder.path,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            try:
                result = folder.run()
            finally:
                # A run that never opened the FIFO leaves the reader waiting
                # for a writer: one that comes and goes lets it end.
                try:
                    os.close(os.open(folder.output, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass  # the reader has ended already
                got = reader.communicate(timeout=120)[0]
            self.assertEqual(result, (CONVERTED, 0))
            self.assertEqual(got, listing())
            self.assertTrue(stat.S_ISFIFO(os.lstat(folder.output).st_mode))

    def test_new_listing_readable(self):
        # A new listing gets mode 0666 less the umask, like any file a user
        # makes.  (As root, the mode is all that shows it.)  Under Wine the
        # file is made by the Wine server, with the server's umask: there
        # the program can only ask for a file that is not read-only.
        windows = harness.WINE is not None
        for umask in (0o022, 0o002, 0o077):
            with self.subTest(umask=oct(umask)), Folder(self) as folder:
                folder.input.write_bytes(GOOD)
                self.assertEqual(folder.run(umask=umask), (CONVERTED, 0))
                mode = stat.S_IMODE(folder.output.stat().st_mode)
                if windows:
                    self.assertEqual(mode & 0o700, 0o600, oct(mode))
                else:
                    self.assertEqual(mode, 0o666 & ~umask, oct(mode))
