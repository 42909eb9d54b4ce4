"""Words that are not hex, and the status that scripts see."""

import shutil
import subprocess
import unittest

from . import harness
from .harness import (
    CONVERTED, EXAMPLES, EXPECTED, Folder, GOOD, HEADER, bad_format, check_started, coe,
    UTF16_NO_MARK, data_lines, listing, not_hex, on_terminal, screen_lines, with_pairs, with_words
)


class WordsNotHex(unittest.TestCase):
    """A word that is not five hex digits is written as it stands; a warning
    on stderr names the first such word and counts them all.  The message on
    stdout is what it would be without it; the status is 2 when the listing
    was finished, so that a script sees that it will not load, and 1 after a
    failure as always."""

    def test_warned_of(self):
        example = (EXAMPLES / "Romfile.COE").read_bytes().split(b"\r\n")
        example_listing = EXPECTED.read_bytes().split(b"\r\n")
        assert example[19].startswith(b" 13, 6D4,")
        example[19] = b" 3" + example[19][3:]
        example_listing[128] = b"6D4 3"
        lines = with_pairs({128: b" 3, 6D4,"})
        lines[59] = lines[59][:5 * len(b"  LL, HHH,")]
        # A word not hex on line 60 itself, before the pair that is missing.
        odd_then_cut = with_pairs({450: b"  1A, 2G3,"})
        odd_then_cut[59] = odd_then_cut[59][:5 * len(b"  LL, HHH,")]
        two_then_cut = with_pairs({128: b" 3, 6D4,", 450: b"  1A, 2G3,"})
        two_then_cut[59] = two_then_cut[59][:5 * len(b"  LL, HHH,")]
        # Each case: the input; what stderr, stdout, the status and the
        # listing must be.
        cases = {
            "low part of one digit, in the example": (
                b"\r\n".join(example), not_hex(129, 20, b"6D4 3"), CONVERTED, 2,
                b"\r\n".join(example_listing)),
            "high part of two digits right after the comma": (
                coe(with_pairs({700: b" 3C,2D,"})), not_hex(701, 91, b",2D3C"), CONVERTED, 2,
                listing(with_words({700: b",2D3C"}))),
            "high part of one digit": (
                coe(with_pairs({5: b" 4E, F,"})), not_hex(6, 4, b", F4E"), CONVERTED, 2,
                listing(with_words({5: b", F4E"}))),
            "a G": (
                coe(with_pairs({300: b"  1A, 2G3,"})), not_hex(301, 41, b"2G31A"), CONVERTED, 2,
                listing(with_words({300: b"2G31A"}))),
            "a tab": (
                coe(with_pairs({64: b"  1A,\t2B,"})), not_hex(65, 12, b"\\x092B1A"), CONVERTED,
                2, listing(with_words({64: b"\t2B1A"}))),
            "a record cut short by a nul": (
                coe(with_pairs({1000: b"  1\x00, 2B3,"})), not_hex(1001, 129, b"2B31"), CONVERTED,
                2, listing(with_words({1000: b"2B31"}))),
            "lower-case hex digits": (
                coe(with_pairs({0: b"  ab, cde,", 511: b"  0f, 9a1,", 1022: b"  ff, fff,"})),
                b"", CONVERTED, 0,
                listing(with_words({0: b"cdeab", 511: b"9a10f", 1022: b"fffff"}))),
            "three on two lines, the first named": (
                coe(with_pairs({82: b'  "\x8f, \\2B,', 85: b" 5A,   ,", 407: b"  1A,\r2B,"})),
                not_hex(83, 14, b"\\x5C2B\\x22\\x8F", count=3), CONVERTED, 2,
                listing(with_words({82: b'\\2B"\x8f', 85: b"0  5A", 407: b"\r2B1A"}))),
            # Every line holds a NUL after each character, which ends each
            # word before it starts.
            "utf-16 without a byte-order mark": (
                GOOD.decode("latin-1").encode("utf-16-le"),
                not_hex(1, 4, b"", count=1024) + UTF16_NO_MARK,
                CONVERTED, 2, b"\r\n" * 1024),
            "one, then a malformed line": (
                coe(lines), not_hex(129, 20, b"6D4 3"), bad_format(60), 1, None),
            "one on the malformed line, before its fault": (
                coe(odd_then_cut), not_hex(451, 60, b"2G31A"), bad_format(60), 1, None),
            "one, then one on the malformed line, before its fault": (
                coe(two_then_cut), not_hex(129, 20, b"6D4 3", count=2), bad_format(60), 1, None),
            "none": (GOOD, b"", CONVERTED, 0, listing()),
        }
        for name, (content, warning, message, status, expected_listing) in cases.items():
            with self.subTest(name), Folder(self) as folder:
                folder.input.write_bytes(content)
                self.assertEqual(folder.run(stderr=warning), (message, status))
                self.assertEqual(folder.listing(), expected_listing)

    def test_warning_before_the_message(self):
        # Where standard error and standard output go to one place, `2>&1`
        # into one pipe or a terminal, the warning comes first and the
        # message that ends the run after it.  Under Wine the terminal shows
        # what the console does: the two lines, in that order.
        lines = with_pairs({128: b" 3, 6D4,"})
        lines[59] = lines[59][:5 * len(b"  LL, HHH,")]
        cases = {
            "converted": (coe(with_pairs({300: b"  1A, 2G3,"})), not_hex(301, 41, b"2G31A"),
                          CONVERTED, 2),
            "a malformed line after it": (coe(lines), not_hex(129, 20, b"6D4 3"),
                                          bad_format(60), 1),
        }
        for name, (content, warning, message, status) in cases.items():
            for terminal in (False, True):
                with self.subTest(name, terminal=terminal), Folder(self) as folder:
                    folder.input.write_bytes(content)
                    if terminal:
                        got, got_status = on_terminal(harness.PROGRAM, folder.path, None,
                                                      subprocess.STDOUT)
                    else:
                        done = subprocess.run(harness.PROGRAM, cwd=folder.path, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                              timeout=120)
                        got, got_status = done.stdout, done.returncode
                    check_started(self, got_status, got, b"")
                    if terminal and harness.WINE is not None:
                        self.assertEqual(screen_lines(got), [warning.rstrip(b"\r\n"),
                                                             message.rstrip(b"\r\n "), b""],
                                         "the terminal got %r" % got)
                    else:
                        self.assertEqual(got, warning + message)
                    self.assertEqual(got_status, status)


class StatusInScripts(unittest.TestCase):
    """What make and a batch file do with the status: go on after a clean
    run, stop after a listing with a word that is not five hex digits, and
    after a failure."""

    # Each case: the input, and the status of the run.
    CASES = {
        "every word five hex digits": (GOOD, 0),
        "a word that is not": (coe(with_pairs({5: b" 4E, F,"})), 2),
        "a malformed line": (coe(HEADER + [b""] + data_lines()), 1),
    }

    def test_make_stops_unless_every_word_loads(self):
        if harness.WINE is not None:
            self.skipTest("a Windows build: its status in a batch file is "
                          "test_batch_file_sees_the_status")
        if shutil.which("make") is None:
            self.skipTest("not installed: make")
        for name, (content, status) in self.CASES.items():
            with self.subTest(name), Folder(self) as folder:
                folder.input.write_bytes(content)
                done = folder.make()
                if status == 0:
                    self.assertEqual(done.returncode, 0, done.stderr)
                else:
                    self.assertNotEqual(done.returncode, 0, done.stdout)
                    self.assertIn(b"Error %d" % status, done.stderr)

    def test_batch_file_sees_the_status(self):
        # errorlevel in Windows' command interpreter, and the status of
        # cmd /c.  (Not &&: Wine's cmd runs what follows it whatever the
        # status, even after its own findstr fails.)
        if harness.WINE is None:
            self.skipTest("not a Windows build run by Wine")
        launcher, exe, rest = harness.WINE
        run_here = " ".join(["romconv.exe"] + rest) + " >nul 2>nul"
        test = (run_here + " & if errorlevel 2 (echo level 2) else if errorlevel 1 "
                "(echo level 1) else echo level 0")
        for name, (content, status) in self.CASES.items():
            with self.subTest(name), Folder(self) as folder:
                folder.input.write_bytes(content)
                shutil.copyfile(exe, folder.path / "romconv.exe")
                done = subprocess.run(launcher + ["cmd", "/c", test], cwd=folder.path,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                self.assertEqual(done.stdout.strip(), b"level %d" % status)
                done = subprocess.run(launcher + ["cmd", "/c", run_here], cwd=folder.path,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                self.assertEqual(done.returncode, status)
