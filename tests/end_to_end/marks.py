"""Byte-order marks: UTF-8 and UTF-16 images."""

import os
import unittest

from . import harness
from .harness import (
    CONVERTED, EXAMPLES, EXPECTED, Folder, GOOD, HEADER, TOO_SHORT, WORDS, bad_format,
    check_failure, coe, data_lines, listing, not_hex
)


# The same text saved with a byte-order mark, as Windows tools save it: one
# byte a character stands for the character of that code.
MARKED = {
    "utf-16 le": lambda content: b"\xff\xfe" + content.decode("latin-1").encode("utf-16-le"),
    "utf-16 be": lambda content: b"\xfe\xff" + content.decode("latin-1").encode("utf-16-be"),
    "utf-8 with mark": lambda content: b"\xef\xbb\xbf" + content,
}


class ByteOrderMarks(unittest.TestCase):
    """A file with a byte-order mark gives what its one-byte twin gives."""

    def check(self, content, message, status, expected_listing):
        for name, encode in MARKED.items():
            with self.subTest(saved_as=name), Folder(self) as folder:
                folder.input.write_bytes(encode(content))
                self.assertEqual(folder.run(), (message, status))
                self.assertEqual(folder.listing(), expected_listing)

    def test_example(self):
        example = (EXAMPLES / "Romfile.COE").read_bytes()
        self.check(example, CONVERTED, 0, EXPECTED.read_bytes())

    def test_converts(self):
        lines = HEADER + data_lines()
        cases = {
            "lf line ends": coe(lines, b"\n"),
            "header of 254 characters": coe([b"h" * 254] + lines[1:]),
            "header of 255 characters, so one line fewer": coe([b"h" * 255] + lines[2:]),
            "ctrl-z and junk after the data": GOOD + b"\x1a" + bytes(range(256)),
        }
        for name, content in cases.items():
            with self.subTest(case=name):
                self.check(content, CONVERTED, 0, listing())

    def test_faults_reported_as_in_the_one_byte_twin(self):
        lines = HEADER + data_lines()
        pair = len(b"  LL, HHH,")
        cases = {
            "data line 10 cut after five pairs": (
                coe(lines[:12] + [lines[12][:5 * pair]] + lines[13:]), bad_format(13)),
            "data line padded to 300 characters": (
                coe(HEADER + [lines[3].ljust(300)] + lines[4:]), bad_format(5)),
            "ctrl-z inside a data line": (
                coe(lines[:63]) + lines[63][:3 * pair + 7] + b"\x1a" + coe(lines[63:]),
                bad_format(64)),
            "127 data lines": (coe(lines[:130]), TOO_SHORT),
            "headers only": (coe(HEADER), TOO_SHORT),
        }
        for name, (content, message) in cases.items():
            with self.subTest(case=name):
                check_failure(self, lambda folder: folder.input.write_bytes(content), message)
                self.check(content, message, 1, None)

    def test_utf16_characters_beyond_one_byte(self):
        # In a header they change nothing; in a field each is one '?'.
        lines = [line.decode("ascii") for line in HEADER + data_lines()]
        lines[0] = "ROM image \u2013 1024 words \u2713 \U0001F600"
        lines[3] = "  1\u03a9" + lines[3][4:]
        text = "".join(line + "\r\n" for line in lines)
        for mark, codec in ((b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be")):
            with self.subTest(codec), Folder(self) as folder:
                folder.input.write_bytes(mark + text.encode(codec))
                shown = WORDS[0][:3] + b"1?"
                self.assertEqual(folder.run(stderr=not_hex(1, 4, shown)), (CONVERTED, 2))
                self.assertEqual(folder.listing(), listing([shown] + WORDS[1:]))

    def test_utf16_odd_last_byte_ignored(self):
        for name in ("utf-16 le", "utf-16 be"):
            with self.subTest(name), Folder(self) as folder:
                folder.input.write_bytes(MARKED[name](GOOD) + b"\n")
                self.assertEqual(folder.run(), (CONVERTED, 0))
                self.assertEqual(folder.listing(), listing())

    def test_utf16_huge_tail_ignored(self):
        with Folder(self) as folder:
            folder.input.write_bytes(MARKED["utf-16 le"](GOOD))
            os.truncate(folder.input, 1 << 30)
            self.assertEqual(folder.run(), (CONVERTED, 0))
            self.assertEqual(folder.listing(), listing())
