#!/usr/bin/env python3
"""End-to-end tests of romconv: the program runs as a black box in a fresh
folder, and each case checks the bytes on stdout, the exit status, the
listing left behind and that the input was not touched.

Usage: end_to_end.py COMMAND [ARG...]
  COMMAND runs the program (for instance `wine romconv.exe`); without one,
  the ROMCONV_COMMAND environment variable holds it, split like a shell would.
"""

import hashlib
import os
import pwd
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

PROGRAM = []
EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
DATA = Path(__file__).resolve().parent / "data"

CONVERTED = b"Romfile.COE converted to Romfile.HEX \r\n"
INPUT_OPEN = b"FEJL! INDFIL KUNNE IKKE \x8fBNES\r\n"
OUTPUT_OPEN = b"FEJL! UDFIL KUNNE IKKE \x8fBNES\r\n"
TOO_SHORT = b"FEJL! INDFIL ER FOR KORT\r\n"
WRITE_FAILED = b"FEJL! UDFIL KUNNE IKKE SKRIVES\r\n"


def bad_format(line_number):
    return b"FEJL! FORKERT FORMAT I INDFIL, LINJE %d\r\n" % line_number


HEADER = [b"test image", b"1024 words", b"low digits first"]
# 1024 distinct words that use every hex digit in every place.
WORDS = [b"%05X" % ((i * 0x9E3B7) & 0xFFFFF) for i in range(1024)]
RECORD = 7  # five characters and CR LF


def data_lines(words=WORDS):
    """The data lines holding `words`, eight pairs a line, the last field
    ended by a semicolon."""
    lines = []
    for row in range(0, len(words), 8):
        line = b"".join(b"  %s, %s," % (w[3:], w[:3]) for w in words[row:row + 8])
        lines.append(line)
    lines[-1] = lines[-1][:-1] + b";"
    return lines


def coe(lines, eol=b"\r\n"):
    return b"".join(line + eol for line in lines)


def listing(words=WORDS):
    return b"".join(w + b"\r\n" for w in words)


GOOD = coe(HEADER + data_lines())


class Folder:
    """A fresh working folder with the program run in it."""

    def __init__(self, case):
        self.case = case
        self.tmp = tempfile.TemporaryDirectory(prefix="romconv-")
        self.path = Path(self.tmp.name)
        self.input = self.path / "Romfile.COE"
        self.output = self.path / "Romfile.HEX"
        self.command = PROGRAM

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.tmp.cleanup()

    def run(self, args=(), limit_file_size=None):
        """Runs the program; checks that it wrote nothing to stderr and
        left Romfile.COE as it found it.  Returns (stdout, status)."""
        before = self.snapshot_input()

        def limit():
            if limit_file_size is not None:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit_file_size, limit_file_size))

        done = subprocess.run(self.command + list(args), cwd=self.path, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              preexec_fn=limit, timeout=120)
        self.case.assertEqual(done.stderr, b"")
        self.case.assertEqual(self.snapshot_input(), before, "Romfile.COE changed")
        return done.stdout, done.returncode

    def snapshot_input(self):
        if self.input.is_dir():
            return ("directory", sorted(os.listdir(self.input)))
        if self.input.exists():
            if not os.access(self.input, os.R_OK):
                # Unreadable to the suite as well: its size, time and mode
                # stand for its bytes.
                st = self.input.stat()
                return ("unreadable file", st.st_size, st.st_mtime_ns, st.st_mode)
            with open(self.input, "rb") as f:
                return ("file", hashlib.file_digest(f, "sha256").hexdigest())
        return None

    def listing(self):
        return self.output.read_bytes()


class Converts(unittest.TestCase):
    def test_example(self):
        with Folder(self) as folder:
            folder.input.write_bytes((EXAMPLES / "Romfile.COE").read_bytes())
            self.assertEqual(folder.run(), (CONVERTED, 0))
            self.assertEqual(folder.listing(), (DATA / "example.HEX").read_bytes())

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
            self.assertEqual(folder.run(), (CONVERTED, 0))
            self.assertEqual(folder.listing(), listing(records + WORDS[8:]))

    def test_longer_listing_replaced_whole(self):
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            folder.output.write_bytes(b"FFFFF\r\n" * 5000)
            self.assertEqual(folder.run(), (CONVERTED, 0))
            self.assertEqual(folder.listing(), listing())


class OpenFailures(unittest.TestCase):
    def test_missing_input(self):
        for old_listing in (None, b"12345\r\n"):
            with self.subTest(old_listing=old_listing), Folder(self) as folder:
                if old_listing is not None:
                    folder.output.write_bytes(old_listing)
                self.assertEqual(folder.run(), (INPUT_OPEN, 1))
                self.assertFalse(folder.input.exists())
                if old_listing is None:
                    self.assertFalse(folder.output.exists())
                else:
                    self.assertEqual(folder.listing(), old_listing)

    def test_input_is_a_directory(self):
        for old_listing in (None, b"12345\r\n"):
            with self.subTest(old_listing=old_listing), Folder(self) as folder:
                folder.input.mkdir()
                if old_listing is not None:
                    folder.output.write_bytes(old_listing)
                self.assertEqual(folder.run(), (INPUT_OPEN, 1))
                self.assertTrue(folder.input.is_dir())
                self.assertEqual(sorted(os.listdir(folder.path)),
                                 ["Romfile.COE"] + (["Romfile.HEX"] if old_listing else []))
                if old_listing is not None:
                    self.assertEqual(folder.listing(), old_listing)

    def test_output_is_a_directory(self):
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            folder.output.mkdir()
            self.assertEqual(folder.run(), (OUTPUT_OPEN, 1))
            self.assertTrue(folder.output.is_dir())
            self.assertEqual(os.listdir(folder.output), [])


class WriteFailures(unittest.TestCase):
    def test_disk_full(self):
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            folder.output.symlink_to("/dev/full")
            self.assertEqual(folder.run(), (WRITE_FAILED, 1))

    def test_file_size_limit(self):
        # The limit stops the writes part-way: at a record's end, or inside
        # a record.  The whole records before it stay, part of a record does
        # not, and the run says it failed.
        for limit in (100 * RECORD, 100 * RECORD + 3, RECORD, 3):
            with self.subTest(limit=limit), Folder(self) as folder:
                folder.input.write_bytes(GOOD)
                self.assertEqual(folder.run(limit_file_size=limit), (WRITE_FAILED, 1))
                self.assertEqual(folder.listing(), listing()[:limit // RECORD * RECORD])

    def test_file_size_limit_after_short_records(self):
        # Records cut short by a NUL are shorter lines (6, 7 and 5 bytes
        # here): the listing is cut back to where the last whole record
        # ends, which is not a multiple of seven.
        first = b"  1\x00, 2B3,  1A, 2B3,  \x00A, 2B3," + b"".join(
            b" %s, %s," % (w[3:], w[:3]) for w in WORDS[3:8])
        whole = listing([b"2B31", b"2B31A", b"2B3"] + WORDS[3:])
        # limit: bytes of whole records left
        cases = {6 + 7 + 2: 6 + 7, 6 + 7 + 5 + 6 * RECORD + 1: 6 + 7 + 5 + 6 * RECORD}
        for limit, kept in cases.items():
            with self.subTest(limit=limit), Folder(self) as folder:
                folder.input.write_bytes(coe(HEADER + [first] + data_lines()[1:]))
                self.assertEqual(folder.run(limit_file_size=limit), (WRITE_FAILED, 1))
                self.assertEqual(folder.listing(), whole[:kept])


def wine_in_command():
    """The `wine` that the command starts the program with, if it does."""
    return next((arg for arg in PROGRAM if Path(arg).name in ("wine", "wine64")), None)


class OrdinaryUser:
    """Whom the permission cases run the program as.  Permission bits do not
    stop root, so when the suite runs as root that is `nobody`, through
    setpriv, in folders handed over to it; anyone else is ordinary already.
    Wine will not use a prefix that another user owns, so under Wine as root
    `nobody` gets a prefix of its own, made by its first run, and a Wine
    server of its own for the cases' runs."""

    def __init__(self):
        self.reason = None  # why the cases cannot run, when they cannot
        self.ids = None  # (uid, gid) of the user, when that is not us
        self.command = PROGRAM
        self.switch = []
        self.scratch = None  # nobody's home and Wine prefix
        self.wine_env = []
        if os.geteuid() != 0:
            return
        try:
            user = pwd.getpwnam("nobody")
        except KeyError:
            self.reason = "running as root, and there is no user nobody to run the program as"
            return
        if shutil.which("setpriv") is None:
            self.reason = "running as root, and there is no setpriv to run the program as nobody"
            return
        self.ids = (user.pw_uid, user.pw_gid)
        self.switch = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                       "--clear-groups"]
        self.command = self.switch + PROGRAM
        if wine_in_command() is not None:
            self.scratch = Path(tempfile.mkdtemp(prefix="romconv-nobody-"))
            os.chown(self.scratch, *self.ids)
            prefix = f"WINEPREFIX={self.scratch / 'prefix'}"
            self.wine_env = ["env", f"HOME={self.scratch}", prefix]
            self.command = self.switch + self.wine_env + [
                prefix if arg.startswith("WINEPREFIX=") else arg for arg in PROGRAM]

    def hand_over(self, folder):
        """Gives the folder and everything in it to the user."""
        if self.ids is not None:
            for path in [folder, *folder.iterdir()]:
                os.chown(path, *self.ids, follow_symlinks=False)

    def check_that_it_runs(self):
        """Runs the program as the user in an empty folder, where it must
        say that there is no input; when it does not even get that far (the
        program out of the user's reach, Wine without a prefix), the cases
        cannot run and the reason says what happened."""
        if self.reason is not None:
            return
        if self.scratch is not None:
            (self.scratch / "prefix").mkdir()
            os.chown(self.scratch / "prefix", *self.ids)
            self.wine_server("--persistent")
        with tempfile.TemporaryDirectory(prefix="romconv-") as folder:
            self.hand_over(Path(folder))
            if self.scratch is not None:
                # The first Wine run makes the prefix and starts the Wine
                # services, which stay with the server: they get no pipe
                # to hold open.
                subprocess.run(self.command, cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=600)
            done = subprocess.run(self.command, cwd=folder, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=120)
        if (done.stdout, done.returncode, done.stderr) != (INPUT_OPEN, 1, b""):
            who = "nobody" if self.ids is not None else "this user"
            said = (done.stdout + done.stderr).decode("latin-1").strip()[:300]
            self.reason = f"the program does not run as {who} here (status {done.returncode}: {said})"

    def wine_server(self, what):
        """Starts or stops nobody's Wine server, the one beside `wine`.  A
        server started here outlives the call, so it gets no pipe to hold."""
        server = Path(wine_in_command()).with_name("wineserver")
        subprocess.run(self.switch + self.wine_env + [
            str(server) if server.exists() else "wineserver", what],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)

    def clean_up(self):
        if self.scratch is None:
            return
        self.wine_server("--kill")
        shutil.rmtree(self.scratch, ignore_errors=True)


class UserFolder(Folder):
    """A Folder that the ordinary user owns, with the program run as that
    user."""

    def __init__(self, case, user):
        super().__init__(case)
        self.user = user
        self.command = user.command

    def run(self, args=()):
        self.user.hand_over(self.path)
        return super().run(args)


class PermissionFailures(unittest.TestCase):
    """What permission bits refuse, tried as an ordinary user: each gives
    its message and status 1, and leaves both files as they were."""

    @classmethod
    def setUpClass(cls):
        cls.user = OrdinaryUser()
        try:
            cls.user.check_that_it_runs()
        except BaseException:
            cls.user.clean_up()  # no tearDownClass after a failed set-up
            raise

    @classmethod
    def tearDownClass(cls):
        cls.user.clean_up()

    def setUp(self):
        if self.user.reason is not None:
            self.skipTest(self.user.reason)

    def test_converts_as_that_user(self):
        # The yardstick: the failures below come from the bits, not the user.
        with UserFolder(self, self.user) as folder:
            folder.input.write_bytes(GOOD)
            self.assertEqual(folder.run(), (CONVERTED, 0))
            self.assertEqual(folder.listing(), listing())

    def test_unreadable_input(self):
        for old_listing in (None, b"12345\r\n"):
            with self.subTest(old_listing=old_listing), UserFolder(self, self.user) as folder:
                folder.input.write_bytes(GOOD)
                if old_listing is not None:
                    folder.output.write_bytes(old_listing)
                folder.input.chmod(0)
                try:
                    self.assertEqual(folder.run(), (INPUT_OPEN, 1))
                finally:
                    folder.input.chmod(0o644)
                self.assertEqual(folder.input.read_bytes(), GOOD)
                if old_listing is None:
                    self.assertFalse(folder.output.exists())
                else:
                    self.assertEqual(folder.listing(), old_listing)

    def test_read_only_listing(self):
        old_listing = b"12345\r\n" * 2000
        with UserFolder(self, self.user) as folder:
            folder.input.write_bytes(GOOD)
            folder.output.write_bytes(old_listing)
            folder.output.chmod(0o444)
            self.assertEqual(folder.run(), (OUTPUT_OPEN, 1))
            self.assertEqual(folder.listing(), old_listing)
            self.assertEqual(folder.output.stat().st_mode & 0o777, 0o444)

    def test_folder_where_nothing_may_be_created(self):
        with UserFolder(self, self.user) as folder:
            folder.input.write_bytes(GOOD)
            folder.path.chmod(0o555)
            try:
                self.assertEqual(folder.run(), (OUTPUT_OPEN, 1))
                self.assertEqual(os.listdir(folder.path), ["Romfile.COE"])
            finally:
                folder.path.chmod(0o755)


class InputFaults(unittest.TestCase):
    def check(self, content, message, records):
        """Runs on `content`; expects `message`, status 1 and the first
        `records` words of the listing."""
        with Folder(self) as folder:
            folder.input.write_bytes(content)
            self.assertEqual(folder.run(), (message, 1))
            self.assertEqual(folder.listing(), listing()[:records * RECORD])

    def test_too_short(self):
        lines = HEADER + data_lines()
        cases = {
            "empty file": (b"", 0),
            "two header lines": (coe(HEADER[:2]), 0),
            "headers only": (coe(HEADER), 0),
            "50 data lines": (coe(lines[:53]), 400),
            "127 data lines": (coe(lines[:130]), 1016),
            "127 data lines, no line end after the last": (coe(lines[:130])[:-2], 1016),
            "ctrl-z at the start of a data line": (coe(lines[:63]) + b"\x1a" + coe(lines[63:]), 480),
        }
        for name, (content, records) in cases.items():
            with self.subTest(name):
                self.check(content, TOO_SHORT, records)

    def test_malformed_line_reported_with_its_number(self):
        lines = HEADER + data_lines()
        pair = len(b"  LL, HHH,")
        cases = {
            "data line 10 cut after five pairs": (
                coe(lines[:12] + [lines[12][:5 * pair]] + lines[13:]), 13, 72 + 5),
            "empty first data line": (coe(HEADER + [b""] + lines[3:]), 4, 0),
            "empty line between data lines": (coe(lines[:67] + [b""] + lines[67:]), 68, 512),
            "first data line starts with a comma": (coe(HEADER + [b"," + lines[3]] + lines[4:]), 4, 0),
            "last data line unended": (coe(lines[:130] + [lines[130][:-1]]), 131, 1023),
            "ctrl-z inside a data line": (
                coe(lines[:63]) + lines[63][:3 * pair + 7] + b"\x1a" + coe(lines[63:]), 64, 480 + 3),
            # 300 characters come as two pieces, and the second piece, all
            # spaces, is the next data line.
            "data line padded to 300 characters": (
                coe(HEADER + [lines[3].ljust(300)] + lines[4:]), 5, 8),
        }
        for name, (content, line_number, records) in cases.items():
            with self.subTest(name):
                self.check(content, bad_format(line_number), records)


def main():
    global PROGRAM
    PROGRAM = sys.argv[1:] or shlex.split(os.environ.get("ROMCONV_COMMAND", ""))
    if not PROGRAM:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
