#!/usr/bin/env python3
"""End-to-end tests of romconv: the program runs as a black box in a fresh
folder, and each case checks the bytes on stdout, the exit status, the
listing left behind and that the input was not touched.

Usage: end_to_end.py [--class CLASS]... COMMAND [ARG...]
       end_to_end.py --list-classes
       end_to_end.py --help
  COMMAND runs the program (for instance `wine romconv.exe`); without one,
  the ROMCONV_COMMAND environment variable holds it, split like a shell would.
  A word of it that names an existing file or folder by a relative path
  (`build/romconv`) is taken from the folder the suite is started in.
  A command that runs a .exe through `wine` is a Windows build: it is run
  under `setarch -R` if it does not say so itself, and the console cases
  run that .exe from Wine's own command interpreter.

  --class CLASS runs only the cases of that class (one behaviour); given
  more than once, of each class named.  --list-classes prints the names of
  the classes, one a line.

  Exit status: 0 when every case that ran passed, 1 when one failed, 2
  when COMMAND cannot be run (said before any case runs), and 77 (SKIPPED)
  when every case was skipped; each skip says why.  With the
  environment variable CI set (to anything but empty), a case that would be
  skipped because a tool it needs is not installed fails instead.
"""

import fcntl
import hashlib
import locale
import os
import pty
import pwd
import re
import resource
import select
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import tty
import unittest
from pathlib import Path

PROGRAM = []
# For a Windows build, PROGRAM cut in three: the words up to and including
# `wine`, the .exe, and any words after it.  None for a native build.
WINE = None
EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
# The listing that the example converts into.
EXPECTED = EXAMPLES / "Romfile.HEX.expected"

CONVERTED = b"Romfile.COE converted to Romfile.HEX \r\n"
INPUT_OPEN = b"FEJL! INDFIL KUNNE IKKE \x8fBNES\r\n"
OUTPUT_OPEN = b"FEJL! UDFIL KUNNE IKKE \x8fBNES\r\n"
TOO_SHORT = b"FEJL! INDFIL ER FOR KORT\r\n"
WRITE_FAILED = b"FEJL! UDFIL KUNNE IKKE SKRIVES\r\n"


def bad_format(line_number):
    return b"FEJL! FORKERT FORMAT I INDFIL, LINJE %d\r\n" % line_number


def not_hex(word, line_number, shown, count=1):
    """The warning on stderr: word `word` (from 1), from input line
    `line_number`, shown as `shown`, and `count` such words in all."""
    total = b" (%d ORD I ALT)" % count if count > 1 else b""
    return b'ADVARSEL! ORD %d FRA LINJE %d ER IKKE 5 HEX-CIFRE: "%s"%s\r\n' % (
        word, line_number, shown, total)


HEADER = [b"test image", b"1024 words", b"low digits first"]
# 1024 distinct words that use every hex digit in every place.
WORDS = [b"%05X" % ((i * 0x9E3B7) & 0xFFFFF) for i in range(1024)]
RECORD = 7  # five characters and CR LF
# The exit status of a run whose every case was skipped.
SKIPPED = 77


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
# A listing from an earlier run, there before the run under test.
OLD_LISTING = listing([b"%05X" % ((i * 0x51ED3) & 0xFFFFF) for i in range(1024)])
# An old listing, longer than any the program writes, for it to replace.
LONGER_LISTING = b"FFFFF\r\n" * 5000


def skip_for_missing_tool(case, reason):
    """Skips `case` because a tool it needs is not installed.  With CI set
    that is a failure: CI installs every tool the cases need, so a case it
    skips for one would be a case that never runs."""
    if os.environ.get("CI"):
        case.fail(reason + ": a failure, as CI is set (CI installs every tool a case needs)")
    case.skipTest(reason)


def program_files():
    """The files that PROGRAM names, the command first."""
    found = shutil.which(PROGRAM[0])
    files = [Path(found)] if found else []
    return files + [Path(arg) for arg in PROGRAM[1:] if Path(arg).is_file()]


def dynamically_linked(path):
    """True when `path` is an ELF executable that names a dynamic loader,
    so that the loader, and LD_PRELOAD, have a say in it."""
    with open(path, "rb") as f:
        head = f.read(64)
        if len(head) < 64 or head[:4] != b"\x7fELF":
            return False
        wide = head[4] == 2
        order = "<" if head[5] == 1 else ">"
        if wide:
            phoff, = struct.unpack_from(order + "Q", head, 32)
            phentsize, phnum = struct.unpack_from(order + "HH", head, 54)
        else:
            phoff, = struct.unpack_from(order + "I", head, 28)
            phentsize, phnum = struct.unpack_from(order + "HH", head, 42)
        f.seek(phoff)
        headers = f.read(phentsize * phnum)
    pt_interp = 3
    return any(struct.unpack_from(order + "I", headers, i * phentsize)[0] == pt_interp
               for i in range(len(headers) // phentsize))


def webassembly():
    """The reason, when the program is a WebAssembly module, that WASI, which
    runs it, has none of what a case needs: no signals, no permission bits,
    no owners.  None for any other program.  The module is the last file the
    command names, which begins with the module's magic number, `\\0asm`;
    or a command that starts one (the npm package's) says so in
    ROMCONV_TEST_WASI."""
    files = program_files()
    if files and files[-1].read_bytes()[:4] == b"\0asm":
        name = files[-1].name
    elif os.environ.get("ROMCONV_TEST_WASI"):
        name = "%s (ROMCONV_TEST_WASI)" % os.path.basename(PROGRAM[-1])
    else:
        return None
    return "%s is a WebAssembly module: WASI has no signals, permission bits or owners" % name


FULL_PATH_LINKS = {}


def skip_unless_full_path_links_followed(case):
    """Skips `case` when the program does not follow a symbolic link that
    names its target by full path, which the cases with a link to /dev/full
    or /proc/self/mem, or to Romfile.COE by its full path, need.  A sandbox
    that shows the program its own folder alone refuses every such link,
    even one back into that folder: WASI's under Node does.  Found out once,
    by a run on Romfile.COE linked by full path to an image beside it: it
    converts, or says that it cannot open its input; anything else fails
    the case."""
    if "reason" not in FULL_PATH_LINKS:
        with tempfile.TemporaryDirectory(prefix="romconv-") as folder:
            image = Path(folder) / "image"
            image.write_bytes(GOOD)
            (Path(folder) / "Romfile.COE").symlink_to(image)
            done = subprocess.run(PROGRAM, cwd=folder, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=120)
        got = (done.stdout, done.returncode)
        if got not in ((CONVERTED, 0), (INPUT_OPEN, 1)):
            case.fail("the run on Romfile.COE linked by full path gave %r, status %d; it said "
                      "on stderr: %r" % (done.stdout, done.returncode, done.stderr))
        FULL_PATH_LINKS["reason"] = None
        if got == (INPUT_OPEN, 1):
            FULL_PATH_LINKS["reason"] = (
                "the program does not follow a symbolic link by full path here, as in a sandbox "
                "that shows it its own folder alone: Romfile.COE linked so to an image beside "
                "it cannot be opened")
    if FULL_PATH_LINKS["reason"] is not None:
        case.skipTest(FULL_PATH_LINKS["reason"])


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

    def run(self, args=(), limit_file_size=None, umask=None, environment=None, stderr=b"",
            stdout_unread=False):
        """Runs the program, with `environment` added to the environment;
        checks that it wrote `stderr` to stderr, byte for byte, and left
        Romfile.COE as it found it.  With `stdout_unread`, standard output
        is a pipe whose reading end is closed before the program starts.
        Returns (stdout, status)."""
        before = self.snapshot_input()

        def limit():
            # The program starts with every signal at its default, as from
            # a shell.  Under Wine the limit's signal stays ignored: Wine
            # does not ignore it, and ends without a word, and a Windows
            # program has no say in it (Windows has no such signal).
            if limit_file_size is not None:
                if WINE is not None:
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit_file_size, limit_file_size))
            if umask is not None:
                os.umask(umask)

        stdout = subprocess.PIPE
        if stdout_unread:
            unread, stdout = os.pipe()
            os.close(unread)
        try:
            done = subprocess.run(self.command + list(args), cwd=self.path,
                                  stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                                  preexec_fn=limit, env=dict(os.environ, **(environment or {})),
                                  timeout=120)
        finally:
            if stdout_unread:
                os.close(stdout)
        got = b"" if stdout_unread else done.stdout
        if not stdout_unread:
            check_started(self.case, done.returncode, got, done.stderr)
        self.case.assertEqual(done.stderr, stderr)
        self.case.assertEqual(self.snapshot_input(), before, "Romfile.COE changed")
        return got, done.returncode

    def snapshot_input(self):
        if self.input.is_symlink():
            return ("link", os.readlink(self.input))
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
        """The listing's bytes; None when there is none."""
        return self.output.read_bytes() if os.path.lexists(self.output) else None

    def files(self):
        return sorted(os.listdir(self.path))

    def make(self):
        """Runs make here on a one-line Makefile whose rule makes Romfile.HEX
        from Romfile.COE with the program; returns what make did."""
        (self.path / "Makefile").write_text(
            "Romfile.HEX: Romfile.COE\n\t%s\n" % shlex.join(self.command))
        return subprocess.run(["make", "--no-print-directory"], cwd=self.path,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)

    def put_old_listing(self, second_name=None):
        """Puts the listing of an earlier run here, mode 0640, and under
        `second_name` too, a hard link, when one is given."""
        self.output.write_bytes(OLD_LISTING)
        self.output.chmod(0o640)
        if second_name is not None:
            os.link(self.output, self.path / second_name)

    def listing_state(self):
        """What a run must not change of a listing it does not replace: its
        bytes, permission bits, owner, inode and links; None for none."""
        if not os.path.lexists(self.output):
            return None
        st = os.lstat(self.output)
        return (self.listing(), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, st.st_ino,
                st.st_nlink)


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
        # the old one was.  The listing is then another file (another file
        # index, which is the inode under Wine), and the old one, held open
        # here, still holds its own bytes and has no name left: the listing
        # was replaced, neither emptied and written again nor copied over.
        # (Wine creates anew over a hidden file, and its ReplaceFileW gives
        # the new file none of the old one's attributes: the program makes
        # its new file hidden itself when the old one is.)
        if WINE is None:
            self.skipTest("not a Windows build run by Wine: only Windows hides files")
        launcher = WINE[0]

        def attributes(folder):
            shown = subprocess.run(launcher + ["attrib", "Romfile.HEX"], cwd=folder.path,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   check=True, timeout=120).stdout
            return shown.split(b"Z:")[0]

        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            folder.output.write_bytes(LONGER_LISTING)
            subprocess.run(launcher + ["attrib", "+h", "Romfile.HEX"], cwd=folder.path,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True,
                           timeout=120)
            self.assertIn(b"H", attributes(folder), "attrib did not hide the listing")
            with open(folder.output, "rb") as old:
                self.assertEqual(folder.run(), (CONVERTED, 0))
                self.assertNotEqual(os.stat(folder.output).st_ino, os.fstat(old.fileno()).st_ino)
                self.assertEqual(os.fstat(old.fileno()).st_nlink, 0)
                self.assertEqual(os.pread(old.fileno(), len(LONGER_LISTING) + 1, 0),
                                 LONGER_LISTING)
            self.assertEqual(folder.listing(), listing())
            self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])
            self.assertIn(b"H", attributes(folder), "the new listing is not hidden")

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
        windows = WINE is not None
        for umask in (0o022, 0o002, 0o077):
            with self.subTest(umask=oct(umask)), Folder(self) as folder:
                folder.input.write_bytes(GOOD)
                self.assertEqual(folder.run(umask=umask), (CONVERTED, 0))
                mode = stat.S_IMODE(folder.output.stat().st_mode)
                if windows:
                    self.assertEqual(mode & 0o700, 0o600, oct(mode))
                else:
                    self.assertEqual(mode, 0o666 & ~umask, oct(mode))


def run_alone(folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options):
    """Runs the program in `folder` with the streams given, no checks."""
    return subprocess.run(folder.command, cwd=folder.path, stdin=subprocess.DEVNULL,
                          stdout=stdout, stderr=stderr, timeout=120, **options)


def program_processes(process, folder):
    """The processes that run the program that `process` started in
    `folder`: that process, or, under Wine, which starts the Windows
    program as a process of its own, the processes in the folder that
    run a .exe."""
    if WINE is None:
        return [process.pid]
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and os.readlink(entry / "cwd") == str(folder.path) and \
                    b".exe" in (entry / "cmdline").read_bytes().lower():
                found.append(int(entry.name))
        except OSError:
            continue  # ended, or not ours to look at
    return found


def traced_command(case):
    """strace, to make one system call of the program fail or wait: the
    words that start it, or the case is skipped where the program is not
    a process of this system that strace can follow."""
    if WINE is not None:
        case.skipTest("a Windows build: Wine's own calls would be traced, not the program's")
    if webassembly() is not None:
        case.skipTest(webassembly())
    files = program_files()
    if not files or files[0].read_bytes()[:4] != b"\x7fELF" or len(PROGRAM) > 1:
        case.skipTest("the program runs under another program (%s): strace would make its "
                      "calls fail, not the program's" % PROGRAM[0])
    if shutil.which("strace") is None:
        skip_for_missing_tool(case, "not installed: strace")
    return ["strace", "-f", "-qq", "-o", "/dev/null"]


def traced_environment():
    """The environment of a traced run: LeakSanitizer, where the program
    has it, cannot work under a tracer."""
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return dict(os.environ, ASAN_OPTIONS=asan)


def program_calls(case, prepare, names):
    """The system calls of `names` that the program itself makes, in a run
    in a folder that `prepare(folder)` fills: (name, its count among the
    calls of that name), as strace's `when` counts them.  The calls before
    the program's first signal set-up (the loader's, a sanitizer's) are left
    out."""
    with Folder(case) as folder:
        prepare(folder)
        log = folder.path.parent / (folder.path.name + ".trace")
        try:
            subprocess.run(["strace", "-qq", "-o", str(log)] + PROGRAM, cwd=folder.path,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                           env=traced_environment())
            lines = log.read_text().splitlines()
        finally:
            log.unlink(missing_ok=True)
    counts = {}
    found = []
    started = False
    for line in lines:
        call = line.split("(", 1)[0]
        started = started or line.startswith("rt_sigaction(SIGXFSZ")
        if call in names:
            counts[call] = counts.get(call, 0) + 1
            if started:
                found.append((call, counts[call]))
    return found


def new_listing_made(folder, process, files):
    """Whether the program that `process` started in `folder` has made its
    new listing: a file without a name in the folder that it holds open,
    or, where the system makes it with a name, the folder holding `files`
    files."""
    if len(folder.files()) >= files:
        return True
    for pid in program_processes(process, folder):
        try:
            fds = Path("/proc/%d/fd" % pid)
            for fd in fds.iterdir():
                if os.readlink(fd).startswith(str(folder.path / "#")):
                    return True
        except OSError:
            continue  # ended, or not ours to look at
    return False


class ReplacesTheListing(unittest.TestCase):
    """A run that finishes puts the whole new listing in place of the old one
    in one step, and keeps what the old one was to its owner: its permission
    bits and owner, or, where it stands for another file (a link, a pipe, a
    device), that file, which is written instead."""

    def test_old_listing_replaced(self):
        # Windows keeps attributes, not these bits; WASI has none.
        bits_kept = WINE is None and webassembly() is None
        for mode in (0o640, 0o600, 0o664):
            with self.subTest(mode=oct(mode)), Folder(self) as folder:
                folder.input.write_bytes(GOOD)
                folder.output.write_bytes(LONGER_LISTING)
                folder.output.chmod(mode)
                self.assertEqual(folder.run(umask=0o022), (CONVERTED, 0))
                self.assertEqual(folder.listing(), listing())
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])
                if bits_kept:
                    self.assertEqual(stat.S_IMODE(folder.output.stat().st_mode), mode)

    def test_what_the_old_listing_had_kept(self):
        # The new listing takes what the old one had before it takes the
        # name: owner and group (as root), a set-user-ID bit that a change
        # of owner would clear, an ACL and a user's extended attribute.
        if os.geteuid() != 0:
            self.skipTest("only root may give a file to another owner")
        if WINE is not None:
            self.skipTest("a Windows build: under Wine the Wine server makes the files")
        if webassembly() is not None:
            self.skipTest(webassembly())
        user = pwd.getpwnam("nobody")
        acl = "system.posix_acl_access"

        def owner(path):
            os.chown(path, user.pw_uid, user.pw_gid)

        def owner_and_set_user_id(path):
            os.chown(path, user.pw_uid, 0)
            path.chmod(0o4750)

        def with_acl(path):
            done = subprocess.run(["setfacl", "-m", "u:%d:rw" % user.pw_uid, str(path)],
                                  capture_output=True, timeout=60)
            if done.returncode != 0:
                self.skipTest("setfacl: %s" % done.stderr.decode(errors="replace").strip())

        def with_attribute(path):
            try:
                os.setxattr(path, "user.rom", b"waveform unit")
            except OSError as error:
                self.skipTest("no user attributes here: %s" % error)

        cases = {"owner and group": owner, "owner and set-user-ID": owner_and_set_user_id,
                 "an ACL": with_acl, "a user attribute": with_attribute}
        for name, give in cases.items():
            with self.subTest(name), Folder(self) as folder:
                if name == "an ACL" and shutil.which("setfacl") is None:
                    skip_for_missing_tool(self, "not installed: setfacl (apt-get install acl)")
                folder.input.write_bytes(GOOD)
                folder.put_old_listing()
                give(folder.output)
                st = folder.output.stat()
                before = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode),
                          {key: os.getxattr(folder.output, key)
                           for key in os.listxattr(folder.output) if key.startswith("user.") or key == acl})
                ino = st.st_ino
                self.assertEqual(folder.run(), (CONVERTED, 0))
                st = folder.output.stat()
                after = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode),
                         {key: os.getxattr(folder.output, key)
                          for key in os.listxattr(folder.output) if key.startswith("user.") or key == acl})
                self.assertEqual(after, before)
                self.assertNotEqual(st.st_ino, ino, "the listing was written in place")
                self.assertEqual(folder.listing(), listing())

    def test_new_listing_private_until_whole(self):
        # Held in its flush to the disk, the run's new listing is in the
        # folder under no name that another user could open.
        traced = traced_command(self)
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            folder.put_old_listing()
            before = folder.listing_state()
            folder.command = traced + ["-e", "inject=fsync:delay_enter=400000"] + PROGRAM
            process = subprocess.Popen(folder.command, cwd=folder.path,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=traced_environment())
            seen = []
            while process.poll() is None:
                seen.append((folder.files(), folder.listing_state()))
                time.sleep(0.02)
            self.assertEqual(process.communicate(timeout=120), (CONVERTED, b""))
            self.assertGreater(len(seen), 3, "the run was not held in its flush")
            # Until the rename, the folder holds what it held before.
            self.assertEqual(seen[0], (["Romfile.COE", "Romfile.HEX"], before))
            self.assertTrue(all(files == ["Romfile.COE", "Romfile.HEX"] for files, _ in seen),
                            seen)
            self.assertEqual(folder.listing(), listing())

    def test_written_in_place(self):
        # Each case: what makes Romfile.HEX stand for another file; where the
        # listing must then be.
        elsewhere = tempfile.TemporaryDirectory(prefix="romconv-elsewhere-")
        self.addCleanup(elsewhere.cleanup)
        target = Path(elsewhere.name) / "rom.hex"

        def second_name(folder):
            folder.put_old_listing(second_name="listing.hex")
            return [folder.output, folder.path / "listing.hex"]

        def link_elsewhere(folder):
            target.write_bytes(LONGER_LISTING)
            folder.output.symlink_to(target)
            return [target]

        # Wine shows a symbolic link as the file it leads to: one that leads
        # nowhere is no file there.
        def link_to_nowhere_yet(folder):
            if target.exists():
                target.unlink()
            folder.output.symlink_to(target)
            return [target]

        def relative_link_to_nowhere_yet(folder):
            folder.output.symlink_to("rom.hex")
            return [folder.path / "rom.hex"]

        cases = {
            "a second name, a hard link": second_name,
            "a symbolic link to a file in another folder": link_elsewhere,
        }
        if WINE is None:
            cases["a symbolic link to a file not made yet"] = link_to_nowhere_yet
            cases["a relative symbolic link to a file not made yet"] = relative_link_to_nowhere_yet
        for name, make in cases.items():
            with self.subTest(name), Folder(self) as folder:
                if name.startswith("a symbolic"):
                    skip_unless_full_path_links_followed(self)
                folder.input.write_bytes(GOOD)
                places = make(folder)
                before = folder.files()
                inodes = [os.stat(place).st_ino for place in places if place.exists()]
                self.assertEqual(folder.run(), (CONVERTED, 0))
                for place in places:
                    self.assertEqual(place.read_bytes(), listing(), place)
                made_here = [place.name for place in places if place.parent == folder.path]
                self.assertEqual(folder.files(), sorted(set(before) | set(made_here)))
                self.assertEqual([os.stat(place).st_ino for place in places][:len(inodes)],
                                 inodes)
                if "symbolic link" in name:
                    self.assertTrue(folder.output.is_symlink())

    def test_link_to_dev_null(self):
        skip_unless_full_path_links_followed(self)
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            folder.output.symlink_to("/dev/null")
            self.assertEqual(folder.run(), (CONVERTED, 0))
            self.assertEqual(os.readlink(folder.output), "/dev/null")
            self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])

    def test_messages_sent_to_the_listing(self):
        # `romconv > Romfile.HEX` and `romconv 2> Romfile.HEX`, with a word
        # that gives a warning: the listing holds the listing alone.  Where
        # it would be written in place, through a link, the run refuses it
        # (and says so into it).
        if WINE is not None:
            self.skipTest("a Windows build: it refuses a listing that its messages go to, replaced "
                          "or not (WindowsReplace.test_standard_stream_listing_refused_in_cmd)")
        words = with_words({5: b", F4E"})
        content = coe(with_pairs({5: b" 4E, F,"}))
        for stream in ("stdout", "stderr"):
            with self.subTest(stream=stream), Folder(self) as folder:
                folder.input.write_bytes(content)
                with open(folder.output, "wb") as into:
                    done = run_alone(folder, **{stream: into})
                self.assertEqual(done.returncode, 2)
                self.assertEqual(folder.listing(), listing(words))
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])
            with self.subTest(stream=stream, through="a link"), Folder(self) as folder:
                folder.input.write_bytes(content)
                (folder.path / "rom.hex").write_bytes(OLD_LISTING)
                folder.output.symlink_to("rom.hex")
                with open(folder.path / "rom.hex", "ab") as into:
                    done = run_alone(folder, **{stream: into})
                self.assertEqual(done.returncode, 1)
                said = OUTPUT_OPEN if stream == "stdout" else b""
                self.assertEqual(folder.listing(), OLD_LISTING + said)

    def test_interrupted(self):
        # The run waits on a pipe for the rest of its input, its new listing
        # made (with no name, where the system can), and is told to stop: it
        # ends of that signal, with no new file left and the old listing as
        # it was.  Under Wine, SIGINT is
        # Ctrl-C, which comes to the console's handlers, and the status of a
        # program that ends of it is Wine's to give.
        if webassembly() is not None:
            self.skipTest(webassembly())
        signals = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP) if WINE is None else (
            signal.SIGINT,)
        for number in signals:
            for old in (False, True):
                with self.subTest(signal=number.name, old_listing=old), Folder(self) as folder:
                    os.mkfifo(folder.input)
                    if old:
                        folder.put_old_listing()
                    before = folder.listing_state()
                    process = subprocess.Popen(folder.command, cwd=folder.path,
                                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE)
                    try:
                        with open(folder.input, "wb") as feed:
                            feed.write(coe(HEADER + data_lines()[:50]))
                            feed.flush()
                            deadline = time.monotonic() + 60
                            while not new_listing_made(folder, process, 3 if old else 2):
                                self.assertLess(time.monotonic(), deadline, "no new listing made")
                                time.sleep(0.01)
                            for pid in program_processes(process, folder):
                                os.kill(pid, number)
                            # Wine ends the program only once its thread is back
                            # from the read it waits in, and that thread would
                            # then go on: once the handler has done its work,
                            # the program is killed before the pipe is closed.
                            if WINE is not None:
                                while len(folder.files()) > (2 if old else 1):
                                    self.assertLess(time.monotonic(), deadline,
                                                    "new file kept")
                                    time.sleep(0.01)
                                for pid in program_processes(process, folder):
                                    os.kill(pid, signal.SIGKILL)
                        stdout, stderr = process.communicate(timeout=120)
                    finally:
                        if process.poll() is None:
                            process.kill()
                            process.wait()
                    self.assertEqual((stdout, stderr), (b"", b""))
                    if WINE is None:
                        self.assertEqual(process.returncode, -number)
                    self.assertEqual(folder.listing_state(), before)
                    self.assertEqual(folder.files(),
                                     ["Romfile.COE"] + (["Romfile.HEX"] if old else []))

    def test_runs_at_once(self):
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            folder.put_old_listing()
            runs = [subprocess.Popen(folder.command, cwd=folder.path, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    for _ in range(20)]
            said = [(run.communicate(timeout=300), run.returncode) for run in runs]
            self.assertEqual(said, [((CONVERTED, b""), 0)] * 20)
            self.assertEqual(folder.listing(), listing())
            self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])

    def test_make_runs_it_again_after_a_failure(self):
        # The failed run leaves no listing newer than its input, so the next
        # make runs the program again, where it stopped at a half listing.
        if shutil.which("make") is None:
            self.skipTest("not installed: make")
        with Folder(self) as folder:
            folder.put_old_listing()
            os.utime(folder.output, (1, 1))
            folder.input.write_bytes(coe(HEADER + data_lines()[:60]))
            for attempt in range(2):
                done = folder.make()
                self.assertNotEqual(done.returncode, 0, attempt)
                self.assertIn(TOO_SHORT, done.stdout, attempt)
            self.assertEqual(folder.listing(), OLD_LISTING)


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

    def test_output_is_the_input(self):
        # Romfile.HEX another name of Romfile.COE: emptying it would destroy
        # the image, so the listing cannot be opened, and the input stays
        # whole.  Run's check of the input sees the bytes through any link.
        links = {
            "hard link": lambda folder: os.link(folder.input, folder.output),
            "symbolic link": lambda folder: folder.output.symlink_to("Romfile.COE"),
            "symbolic link to a link": lambda folder: (
                (folder.path / "image").symlink_to("Romfile.COE"),
                folder.output.symlink_to("image")),
            "symbolic link by full path": lambda folder: folder.output.symlink_to(folder.input),
        }
        for name, make in links.items():
            with self.subTest(name), Folder(self) as folder:
                if name == "symbolic link by full path":
                    # Where such a link is not followed the open fails, and
                    # the case would pass without the check.
                    skip_unless_full_path_links_followed(self)
                folder.input.write_bytes(GOOD)
                make(folder)
                self.assertEqual(folder.run(), (OUTPUT_OPEN, 1))
                self.assertEqual(folder.input.read_bytes(), GOOD)

    def test_same_file_check_that_cannot_answer(self):
        # Romfile.HEX a link to Romfile.COE, and one look at a file's
        # identity fails (each in turn): where the run cannot tell that the
        # two are one, it takes them for one, and writes nothing.
        traced = traced_command(self)

        def prepare(folder):
            folder.input.write_bytes(GOOD)
            folder.output.symlink_to("Romfile.COE")

        looks = program_calls(self, prepare, ("fstat", "newfstatat", "statx"))
        self.assertGreaterEqual(len(looks), 3, "the run looked at no file")
        for call, when in looks:
            with self.subTest(failed_look="%s %d" % (call, when)), Folder(self) as folder:
                prepare(folder)
                folder.command = traced + [
                    "-e", "inject=%s:error=EIO:when=%d" % (call, when)] + PROGRAM
                stdout, status = folder.run(environment=traced_environment())
                self.assertEqual(status, 1, stdout)
                self.assertIn(stdout, (OUTPUT_OPEN, INPUT_OPEN))
                self.assertEqual(folder.input.read_bytes(), GOOD)
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])

    def test_output_with_the_inputs_number_on_another_file_system(self):
        # The same number on two file systems is two files: the listing is
        # written.  Two new tmpfs file systems number their files alike, so
        # the input on one and the listing on the other, both mounted in the
        # folder, are linked to from it by relative links.
        if WINE is not None:
            self.skipTest("Wine gives a volume serial number only to the file system that "
                          "holds its drives (every other one, tmpfs or not, gets 0), and there "
                          "a file cannot be made with the number of a file elsewhere")
        with Folder(self) as folder:
            mounts = [folder.path / "image", folder.path / "listing"]
            for mount in mounts:
                mount.mkdir()
            mounted = []
            try:
                for mount in mounts:
                    done = subprocess.run(["mount", "-t", "tmpfs", "romconv-test", str(mount)],
                                          stdin=subprocess.DEVNULL, capture_output=True,
                                          timeout=60)
                    if done.returncode != 0:
                        self.skipTest("cannot mount a tmpfs here: %s" %
                                      done.stderr.decode(errors="replace").strip())
                    mounted.append(mount)
                image = mounts[0] / "Romfile.COE"
                image.write_bytes(GOOD)
                target = mounts[1] / "Romfile.HEX"
                for _ in range(10000):
                    target.write_bytes(LONGER_LISTING)
                    if target.stat().st_ino >= image.stat().st_ino:
                        break
                    target.unlink()
                if target.stat().st_ino != image.stat().st_ino:
                    self.skipTest("no file on the second tmpfs got the input's number")
                self.assertNotEqual(target.stat().st_dev, image.stat().st_dev)
                folder.input.symlink_to("image/Romfile.COE")
                folder.output.symlink_to("listing/Romfile.HEX")
                self.assertEqual(folder.run(), (CONVERTED, 0))
                self.assertTrue(folder.output.is_symlink())
                self.assertEqual(target.read_bytes(), listing())
                self.assertEqual(image.read_bytes(), GOOD)
            finally:
                for mount in reversed(mounted):
                    subprocess.run(["umount", str(mount)], stdin=subprocess.DEVNULL, check=True,
                                   timeout=60)

    def test_output_a_link_to_another_file(self):
        # A link to any other file is followed, and that file replaced.
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            target = folder.path / "listing.txt"
            target.write_bytes(LONGER_LISTING)
            folder.output.symlink_to(target.name)
            self.assertEqual(folder.run(), (CONVERTED, 0))
            self.assertTrue(folder.output.is_symlink())
            self.assertEqual(target.read_bytes(), listing())

    def test_output_is_a_directory(self):
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            folder.output.mkdir()
            self.assertEqual(folder.run(), (OUTPUT_OPEN, 1))
            self.assertTrue(folder.output.is_dir())
            self.assertEqual(os.listdir(folder.output), [])

    def test_listing_that_cannot_be_cut(self):
        # A regular file that refuses to shrink: a memory file sealed
        # against it, held open here and reached through a link.  The run
        # writes the new words over the old, cannot cut off the old tail,
        # says the write failed and puts the old words back: it is as it
        # was, not the new words with the old tail behind them.
        skip_unless_full_path_links_followed(self)
        fds = Path("/proc/%d/fd" % os.getpid())
        if not hasattr(os, "memfd_create") or not fds.is_dir():
            self.skipTest("no memory files, or no /proc, to make a file that will not shrink")
        old = os.memfd_create("old listing", os.MFD_ALLOW_SEALING)
        try:
            self.assertEqual(os.write(old, LONGER_LISTING), len(LONGER_LISTING))
            fcntl.fcntl(old, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK)
            with Folder(self) as folder:
                folder.input.write_bytes(GOOD)
                folder.output.symlink_to(fds / str(old))
                self.assertEqual(folder.run(), (WRITE_FAILED, 1))
                self.assertTrue(folder.output.is_symlink())
                self.assertEqual(os.pread(old, len(LONGER_LISTING) + 1, 0), LONGER_LISTING)
        finally:
            os.close(old)


def fill_file_system(folder, files):
    """Fills the file system that `folder` is on: with empty files until
    none can be made (`files`), or with one file of bytes until it takes no
    more."""
    if files:
        try:
            for made in range(100000):
                (folder / ("filler-%d" % made)).touch()
        except OSError:
            return
        raise AssertionError("the file system took 100000 files")
    with open(folder / "filler", "ab", buffering=0) as filler:
        try:
            while True:
                filler.write(b"\0" * 4096)
        except OSError:
            pass


class WriteFailures(unittest.TestCase):
    def test_disk_full(self):
        skip_unless_full_path_links_followed(self)
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            folder.output.symlink_to("/dev/full")
            self.assertEqual(folder.run(), (WRITE_FAILED, 1))

    def test_file_size_limit(self):
        # The limit stops the write part-way: at a record's end, or inside
        # a record.  The run says it failed, and leaves the old listing as it
        # was; written in place, the old bytes are put back over the new.
        for limit in (100 * RECORD, 100 * RECORD + 3, RECORD, 3):
            with self.subTest(limit=limit):
                check_failure(self, lambda folder: folder.input.write_bytes(GOOD), WRITE_FAILED,
                              limit_file_size=limit)

    def test_file_size_limit_after_short_records(self):
        # Records cut short by a NUL are shorter lines (6, 7 and 5 bytes
        # here), so the limit falls inside a record, or just after the
        # short ones.  The warning names the words of the listing that was
        # decoded, which was not written.
        first = b"  1\x00, 2B3,  1A, 2B3,  \x00A, 2B3," + b"".join(
            b" %s, %s," % (w[3:], w[:3]) for w in WORDS[3:8])
        content = coe(HEADER + [first] + data_lines()[1:])
        for limit in (6 + 7 + 2, 6 + 7 + 5 + 6 * RECORD + 1):
            with self.subTest(limit=limit):
                check_failure(self, lambda folder: folder.input.write_bytes(content),
                              WRITE_FAILED, limit_file_size=limit,
                              stderr=not_hex(1, 4, b"2B31", count=2))

    def test_full_file_system(self):
        # The folder is a small file system with no room left for the new
        # listing's bytes, or no file left to make: the run says the write
        # failed, and the old listing stays as it was, where a fall back to
        # writing it in place would have destroyed it.
        if os.geteuid() != 0:
            self.skipTest("only root may mount a file system here")
        if WINE is not None:
            self.skipTest("a Windows build: Wine's server, not the program, meets the full disk")
        for full in ("no room for bytes", "no file left to make"):
            for old in (False, True):
                with self.subTest(full, old_listing=old), Folder(self) as folder:
                    options = "size=64k" if full == "no room for bytes" else "nr_inodes=8"
                    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "romconv-full",
                                           str(folder.path)], capture_output=True, timeout=60)
                    if done.returncode != 0:
                        self.skipTest("cannot mount a tmpfs here: %s" %
                                      done.stderr.decode(errors="replace").strip())
                    try:
                        folder.input.write_bytes(GOOD)
                        if old:
                            folder.put_old_listing()
                        fill_file_system(folder.path, files=full != "no room for bytes")
                        before = (folder.files(), folder.listing_state())
                        self.assertEqual(folder.run(), (WRITE_FAILED, 1) if old else
                                         (WRITE_FAILED if full == "no room for bytes"
                                          else OUTPUT_OPEN, 1))
                        self.assertEqual((folder.files(), folder.listing_state()), before)
                    finally:
                        subprocess.run(["umount", str(folder.path)], check=True, timeout=60)

    def test_message_nobody_reads(self):
        # Standard output is a pipe that nobody reads: the message cannot
        # get out, but the status says how the run ended, whatever the
        # message and however early it comes: no run dies by the signal
        # that such a write would bring.
        for name in MESSAGE_FOLDERS:
            with self.subTest(name), Folder(self) as folder:
                _, status = make_message_folder(folder, name)
                self.assertEqual(folder.run(stdout_unread=True), (b"", status))
                if status == 0:
                    self.assertEqual(folder.listing(), listing())

    def test_input_fault_found_before_any_write(self):
        # The listing cannot take a byte, and the input is malformed: the
        # input is read whole before anything is written, so the run
        # reports the malformed line and never tries the write.
        skip_unless_full_path_links_followed(self)
        with Folder(self) as folder:
            folder.input.write_bytes(b"\n\n\n00,000,\n")
            folder.output.symlink_to("/dev/full")
            self.assertEqual(folder.run(), (bad_format(4), 1))

    def test_short_write_of_the_last_record(self):
        # Room for all but the last three bytes: the listing goes out
        # short, and no write after it is left to fail.
        limit = 1024 * RECORD - 3
        check_failure(self, lambda folder: folder.input.write_bytes(GOOD), WRITE_FAILED,
                      limit_file_size=limit)

    def test_failed_close(self):
        # Some file systems report a lost write only at the close.  No file
        # system here does, so a library preloaded into the program makes
        # the close of Romfile.HEX, or of the new file to become it, fail
        # (the file is closed all the same).  Written in place, the listing
        # holds what was written: once it is closed, nothing can be put
        # back.  (The library fails only a close of a file named
        # Romfile.HEX, so the way through a link to another name is not
        # tried.)  The program is the last file the command
        # names: the first may be an emulator that runs it.
        if WINE is not None:
            self.skipTest("a Windows build: no dynamic loader of Linux starts it, so nothing "
                          "reads LD_PRELOAD to preload a library that makes its close fail")
        files = program_files()
        if not files or not dynamically_linked(files[-1]):
            program = files[-1] if files else PROGRAM[0]
            elf = bool(files) and files[-1].read_bytes()[:4] == b"\x7fELF"
            how = "is linked statically" if elf else "is not a program of this system's dynamic loader"
            self.skipTest("%s %s: no dynamic loader reads LD_PRELOAD for it, to preload a "
                          "library that makes its close fail" % (program, how))
        library = os.environ.get("ROMCONV_FAILING_CLOSE")
        if not library:
            skip_for_missing_tool(self, "ROMCONV_FAILING_CLOSE names no library to make a close "
                                        "fail (the build makes tests/failing_close.cpp into one "
                                        "when it tests the program it built)")
        preload = " ".join(filter(None, [library, os.environ.get("LD_PRELOAD")]))
        # The library comes before the sanitizer's runtime, which would
        # otherwise refuse to start.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                      "verify_asan_link_order=0"]))
        check_failure(self, lambda folder: folder.input.write_bytes(GOOD), WRITE_FAILED,
                      ways=FAILURE_WAYS[:3], in_place=listing(),
                      environment={"LD_PRELOAD": preload, "ASAN_OPTIONS": asan})



class OrdinaryUser:
    """Whom the permission cases run the program as.  Permission bits do not
    stop root, so when the suite runs as root that is `nobody`, through
    setpriv, in folders handed over to it; anyone else is ordinary already.
    Wine will not use a prefix that another user owns, so under Wine as root
    `nobody` gets a prefix of its own, made by its first run, and a Wine
    server of its own for the cases' runs."""

    def __init__(self):
        self.reason = None  # why the cases cannot run, when they cannot
        self.tool_missing = False  # whether that is because a tool is not installed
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
            self.tool_missing = True
            return
        self.ids = (user.pw_uid, user.pw_gid)
        self.switch = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                       "--clear-groups"]
        self.command = self.switch + PROGRAM
        if WINE is not None:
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
        server = Path(WINE[0][-1]).with_name("wineserver")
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
        if self.user.tool_missing:
            skip_for_missing_tool(self, self.user.reason)
        if self.user.reason is not None:
            self.skipTest(self.user.reason)

    def test_converts_as_that_user(self):
        # The yardstick: the failures below come from the bits, not the user.
        with UserFolder(self, self.user) as folder:
            folder.input.write_bytes(GOOD)
            self.assertEqual(folder.run(), (CONVERTED, 0))
            self.assertEqual(folder.listing(), listing())

    def test_write_only_listing(self):
        # A listing its owner may write but not read converts: the run only
        # writes it.
        if WINE is not None:
            self.skipTest("Wine opens every file it is to write for reading as well")
        with UserFolder(self, self.user) as folder:
            folder.input.write_bytes(GOOD)
            folder.output.write_bytes(LONGER_LISTING)
            folder.output.chmod(0o200)
            self.assertEqual(folder.run(), (CONVERTED, 0))
            if webassembly() is None:  # WASI sets no permission bits
                self.assertEqual(stat.S_IMODE(folder.output.stat().st_mode), 0o200)
            folder.output.chmod(0o600)
            self.assertEqual(folder.listing(), listing())

    def test_group_kept(self):
        # A listing of a group that the user belongs to comes back in that
        # group, mode and all; one of a group the user does not belong to
        # cannot be given it, so the run fails and leaves it as it was.
        if self.user.ids is None:
            self.skipTest("not root: no other user to give a group to")
        if WINE is not None:
            self.skipTest("a Windows build: under Wine the Wine server makes the files")
        if webassembly() is not None:
            self.skipTest(webassembly())
        team = 100  # "users" on Debian; any group nobody is not in
        for member in (True, False):
            with self.subTest(member=member), UserFolder(self, self.user) as folder:
                folder.input.write_bytes(GOOD)
                folder.put_old_listing()
                self.user.hand_over(folder.path)
                os.chown(folder.output, self.user.ids[0], team)
                folder.output.chmod(0o660)
                groups = "--groups=%d" % team if member else "--clear-groups"
                folder.command = [groups if word == "--clear-groups" else word
                                  for word in self.user.command]
                before = folder.listing_state()
                got = Folder.run(folder)
                if member:
                    self.assertEqual(got, (CONVERTED, 0))
                    st = folder.output.stat()
                    self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                     (self.user.ids[0], team, 0o660))
                    self.assertEqual(folder.listing(), listing())
                else:
                    self.assertEqual(got, (WRITE_FAILED, 1))
                    self.assertEqual(folder.listing_state(), before)
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])

    def test_write_only_listing_with_a_second_name_that_fails(self):
        # Written in place, a listing that may be written but not read
        # cannot have its old bytes read back: after a failed write it holds
        # the whole records that got out, and no record in part.
        if WINE is not None:
            self.skipTest("Wine opens every file it is to write for reading as well")
        with UserFolder(self, self.user) as folder:
            folder.input.write_bytes(GOOD)
            folder.put_old_listing(second_name="listing.hex")
            folder.output.chmod(0o200)
            self.user.hand_over(folder.path)
            self.assertEqual(Folder.run(folder, limit_file_size=100 * RECORD + 3),
                             (WRITE_FAILED, 1))
            folder.output.chmod(0o600)
            self.assertEqual(folder.listing(), listing()[:100 * RECORD])
            self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX", "listing.hex"])

    def test_read_only_input(self):
        # The run only reads Romfile.COE: one that may not be written
        # converts, and stays as it was.
        with UserFolder(self, self.user) as folder:
            folder.input.write_bytes(GOOD)
            folder.input.chmod(0o444)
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

    def test_listing_written_where_nothing_may_be_created(self):
        # No new file may be made beside the listing, but the listing may be
        # written: it is written in place.
        with UserFolder(self, self.user) as folder:
            folder.input.write_bytes(GOOD)
            folder.output.write_bytes(LONGER_LISTING)
            folder.user.hand_over(folder.path)
            folder.path.chmod(0o555)
            try:
                self.assertEqual(folder.run(), (CONVERTED, 0))
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])
            finally:
                folder.path.chmod(0o755)
            self.assertEqual(folder.listing(), listing())

    def test_folder_where_nothing_may_be_created(self):
        with UserFolder(self, self.user) as folder:
            folder.input.write_bytes(GOOD)
            folder.path.chmod(0o555)
            try:
                self.assertEqual(folder.run(), (OUTPUT_OPEN, 1))
                self.assertEqual(os.listdir(folder.path), ["Romfile.COE"])
            finally:
                folder.path.chmod(0o755)


def file_state(path):
    """What a failed run must not change of a file: its bytes, permission
    bits, owner, group, inode and links."""
    st = os.stat(path)
    return (Path(path).read_bytes(), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, st.st_ino,
            st.st_nlink)


FAILURE_WAYS = ("no old listing", "an old listing", "an old listing with a second name",
                "a symbolic link to an old listing")


def check_failure(case, prepare, message, run=Folder.run, ways=FAILURE_WAYS, in_place=None,
                  **run_options):
    """Makes a run fail with `message` and status 1 in four folders that
    `prepare(folder)` fills: one with no Romfile.HEX, where none must appear;
    one with an old listing; one whose old listing has a second name, a hard
    link, and one where Romfile.HEX is a symbolic link to the old listing
    beside it, so that it is written in place.  Every old listing must be
    left exactly as it was, under every name, and no folder may hold any
    other new file after the run.  `ways` picks some of the four;
    `in_place`, when given, is what a listing written in place holds
    instead, where its old bytes cannot be put back."""
    for way in ways:
        with case.subTest(way=way), Folder(case) as folder:
            prepare(folder)
            places = []
            if way == "an old listing":
                folder.put_old_listing()
            elif way == "an old listing with a second name":
                folder.put_old_listing(second_name="listing.hex")
                places = [folder.path / "listing.hex"]
            elif way == "a symbolic link to an old listing":
                (folder.path / "rom.hex").write_bytes(OLD_LISTING)
                folder.output.symlink_to("rom.hex")
                places = [folder.path / "rom.hex"]
            before = (folder.files(), folder.listing_state(), [file_state(p) for p in places])
            case.assertEqual(run(folder, **run_options), (message, 1))
            if places and in_place is not None:
                case.assertEqual(folder.files(), before[0])
                case.assertEqual([folder.listing()] + [p.read_bytes() for p in places],
                                 [in_place] * (1 + len(places)))
                continue
            case.assertEqual(
                (folder.files(), folder.listing_state(), [file_state(p) for p in places]), before)


class InputFaults(unittest.TestCase):
    def check(self, content, message):
        """Runs on `content`; expects `message`, status 1, and Romfile.HEX as
        it was, written in place or not: the input is read whole before
        anything is written."""
        check_failure(self, lambda folder: folder.input.write_bytes(content), message)

    def test_too_short(self):
        lines = HEADER + data_lines()
        cases = {
            "empty file": b"",
            "two header lines": coe(HEADER[:2]),
            "headers only": coe(HEADER),
            "50 data lines": coe(lines[:53]),
            "127 data lines": coe(lines[:130]),
            "127 data lines, no line end after the last": coe(lines[:130])[:-2],
            "ctrl-z at the start of a data line": coe(lines[:63]) + b"\x1a" + coe(lines[63:]),
        }
        for name, content in cases.items():
            with self.subTest(name):
                self.check(content, TOO_SHORT)

    def test_read_error_ends_the_input(self):
        # /proc/self/mem opens for reading, and its first read, at address
        # 0, fails.  The input ends there: too short, and nothing read from
        # beyond what the system gave.
        if not Path("/proc/self/mem").exists():
            self.skipTest("no /proc/self/mem on this system to fail a read")
        skip_unless_full_path_links_followed(self)
        check_failure(self, lambda folder: folder.input.symlink_to("/proc/self/mem"), TOO_SHORT)

    def test_malformed_line_reported_with_its_number(self):
        lines = HEADER + data_lines()
        pair = len(b"  LL, HHH,")
        cases = {
            "data line 10 cut after five pairs": (
                coe(lines[:12] + [lines[12][:5 * pair]] + lines[13:]), 13),
            "empty first data line": (coe(HEADER + [b""] + lines[3:]), 4),
            "empty line between data lines": (coe(lines[:67] + [b""] + lines[67:]), 68),
            "first data line starts with a comma": (coe(HEADER + [b"," + lines[3]] + lines[4:]), 4),
            "last data line unended": (coe(lines[:130] + [lines[130][:-1]]), 131),
            "ctrl-z inside a data line": (
                coe(lines[:63]) + lines[63][:3 * pair + 7] + b"\x1a" + coe(lines[63:]), 64),
            # 300 characters come as two pieces, and the second piece, all
            # spaces, is the next data line.
            "data line padded to 300 characters": (
                coe(HEADER + [lines[3].ljust(300)] + lines[4:]), 5),
        }
        for name, (content, line_number) in cases.items():
            with self.subTest(name):
                self.check(content, bad_format(line_number))


def with_pairs(pairs):
    """The lines of GOOD with some of its pairs written otherwise: `pairs`
    maps a word's place (from 0) to the text of its pair, commas and all."""
    lines = HEADER + data_lines()
    for place, text in pairs.items():
        word = WORDS[place]
        row = len(HEADER) + place // 8
        pair = b"  %s, %s," % (word[3:], word[:3])
        assert lines[row].count(pair) == 1, place
        lines[row] = lines[row].replace(pair, text)
    return lines


def with_words(words):
    """WORDS with some of them replaced: `words` maps a place to a word."""
    return [words.get(place, word) for place, word in enumerate(WORDS)]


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
                GOOD.decode("latin-1").encode("utf-16-le"), not_hex(1, 4, b"", count=1024),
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
                        got, got_status = on_terminal(PROGRAM, folder.path, None,
                                                      subprocess.STDOUT)
                    else:
                        done = subprocess.run(PROGRAM, cwd=folder.path, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                              timeout=120)
                        got, got_status = done.stdout, done.returncode
                    check_started(self, got_status, got, b"")
                    if terminal and WINE is not None:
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
        if WINE is not None:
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
        if WINE is None:
            self.skipTest("not a Windows build run by Wine")
        launcher, exe, rest = WINE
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


VERILOG = EXAMPLES / "verilog"
VHDL = EXAMPLES / "vhdl"


def no_core_dump():
    # A Verilator model ends a failed check by aborting.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class LoadsInSimulators(unittest.TestCase):
    """The examples' testbenches, in each simulator that is installed, load
    the listing converted from the example and compare every word with
    examples/Romfile.HEX.expected.  Each testbench is built once in the
    test's own folder and run there on the converted listing and on broken
    copies."""

    def need(self, *tools):
        missing = [tool for tool in tools if shutil.which(tool) is None]
        if missing:
            skip_for_missing_tool(self, "not installed: " + ", ".join(missing))

    def tool(self, folder, command, timeout=120):
        """Runs `command` in `folder`; returns its status and its output,
        stdout and stderr together."""
        done = subprocess.run([str(part) for part in command], cwd=folder.path,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, preexec_fn=no_core_dump,
                              timeout=timeout)
        return done.returncode, done.stdout.decode(errors="replace")

    def build(self, folder, command):
        status, output = self.tool(folder, command, timeout=600)
        self.assertEqual(status, 0, output)

    def check_testbench(self, folder, testbench, name_expected):
        """Converts the example in `folder`, then runs `testbench` there on
        the listing and on copies with one word wrong by one bit, or one
        word short.  The folder holds the expected listing under the name
        it has in examples/, which the testbench reads when run without
        `name_expected`, the option that names it."""
        folder.input.write_bytes((EXAMPLES / "Romfile.COE").read_bytes())
        shutil.copyfile(EXPECTED, folder.path / EXPECTED.name)
        self.assertEqual(folder.run(), (CONVERTED, 0))
        converted = folder.listing()
        words = converted.split(b"\r\n")[:-1]
        self.assertEqual(len(words), 1024)

        def one_wrong(address):
            changed = list(words)
            changed[address] = b"%05X" % (int(words[address], 16) ^ 1)
            return listing(changed)

        # Each case: the listing, the options, the verdict line and the word
        # reported.
        named = [name_expected]
        cases = {
            "converted listing": (converted, named, "PASS:", None),
            "converted listing, expected listing by its default name": (
                converted, [], "PASS:", None),
            "first word wrong": (one_wrong(0), named, "FAIL:", "address 0:"),
            "word 600 wrong": (one_wrong(599), named, "FAIL:", "address 599:"),
            "last word wrong": (one_wrong(1023), named, "FAIL:", "address 1023:"),
            "last word wrong, expected listing by its default name": (
                one_wrong(1023), [], "FAIL:", "address 1023:"),
            # A simulator's loader may stop on this before the testbench
            # runs: it only must not pass.
            "last word missing": (converted[:-RECORD], named, None, None),
        }
        for name, (content, options, verdict, reported) in cases.items():
            with self.subTest(name):
                folder.output.write_bytes(content)
                status, output = self.tool(folder, testbench + options)
                verdicts = [line for line in output.splitlines()
                            if "PASS:" in line or "FAIL:" in line]
                if verdict == "PASS:":
                    self.assertEqual(status, 0, output)
                else:
                    self.assertNotEqual(status, 0, output)
                if verdict is None:
                    self.assertNotIn("PASS:", output)
                else:
                    self.assertEqual(len(verdicts), 1, output)
                    self.assertIn(verdict, verdicts[0])
                if reported is not None:
                    self.assertIn(reported, output)

    def test_icarus_verilog(self):
        self.need("iverilog", "vvp")
        with Folder(self) as folder:
            self.build(folder, ["iverilog", "-Wall", "-o", "rom_tb.vvp",
                                VERILOG / "rom.v", VERILOG / "rom_tb.v"])
            self.check_testbench(folder, ["vvp", "-n", "rom_tb.vvp"], f"+expected={EXPECTED}")

    def test_verilator(self):
        # The C++ build is the slow part: one build runs on every listing.
        self.need("verilator", "make", "g++")
        with Folder(self) as folder:
            model = folder.path / "verilator" / "rom_tb"
            self.build(folder, ["verilator", "--binary", "-Wall", "-j", "4",
                                "--top-module", "rom_tb", "--Mdir", model.parent, "-o", model.name,
                                VERILOG / "rom.v", VERILOG / "rom_tb.v"])
            self.check_testbench(folder, [model], f"+expected={EXPECTED}")

    def test_ghdl(self):
        self.need("ghdl")
        with Folder(self) as folder:
            work = folder.path / "ghdl"
            work.mkdir()
            options = ["--std=08", f"--workdir={work}"]
            self.build(folder, ["ghdl", "-a", *options, VHDL / "rom.vhd", VHDL / "rom_tb.vhd"])
            self.build(folder, ["ghdl", "-e", *options, "rom_tb"])
            self.check_testbench(folder, ["ghdl", "-r", *options, "rom_tb"],
                                 f"-gexpected_file={EXPECTED}")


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


LOCALE_VARIABLES = ("LC_ALL", "LC_CTYPE", "LANG")
# What a terminal, a console under Wine above all, may send around the text
# it shows: control sequences (CSI), operating system commands (OSC) and
# the two-character escapes.
TERMINAL_ESCAPES = re.compile(
    rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[ -/]*[0-~]")


def screen_lines(got):
    """The lines a console under Wine showed on its terminal: without the
    escape sequences, and without trailing blanks, which a console, a grid
    of cells, sends as an erase to the end of the line."""
    return [line.rstrip(b" ") for line in TERMINAL_ESCAPES.sub(b"", got).split(b"\r\n")]


def in_utf8(message):
    """The message as a UTF-8 terminal shows it when the program writes its
    letter for that terminal."""
    return message.replace(b"\x8f", "\u00c5".encode())


def locale_installed(name):
    saved = locale.setlocale(locale.LC_CTYPE)
    try:
        locale.setlocale(locale.LC_CTYPE, name)
        return True
    except locale.Error:
        return False
    finally:
        locale.setlocale(locale.LC_CTYPE, saved)


def run_with_locale(folder, command, variables, terminal, input_terminal=None):
    """Runs `command` in `folder` with the locale variables as `variables`
    has them, standard output on a pseudo-terminal in raw mode, so that
    CR LF passes as it is, or on a pipe; standard input on a terminal too
    or on /dev/null, as `terminal` says unless `input_terminal` says
    otherwise.  Checks what Folder.run checks.  Returns (the bytes that got
    out, status)."""
    env = {k: v for k, v in os.environ.items() if k not in LOCALE_VARIABLES}
    env.update(variables)
    if input_terminal is None:
        input_terminal = terminal
    before = folder.snapshot_input()
    with tempfile.TemporaryFile() as stderr:
        if terminal:
            got, status = on_terminal(command, folder.path, env, stderr, input_terminal)
        else:
            master, slave = pty.openpty() if input_terminal else (None, None)
            try:
                done = subprocess.run(command, cwd=folder.path, env=env,
                                      stdin=slave if input_terminal else subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=stderr, timeout=120)
            finally:
                if input_terminal:
                    os.close(slave)
                    os.close(master)
            got, status = done.stdout, done.returncode
        stderr.seek(0)
        errors = stderr.read()
    # A console may send its terminal escape sequences before any program
    # in it has said anything.
    check_started(folder.case, status, TERMINAL_ESCAPES.sub(b"", got).strip(), errors)
    folder.case.assertEqual(errors, b"")
    folder.case.assertEqual(folder.snapshot_input(), before, "Romfile.COE changed")
    return got, status


def on_terminal(command, cwd, env, stderr, input_terminal=True, timeout=120):
    """Runs `command` on a new pseudo-terminal, its standard input there too
    or on /dev/null; returns (what the terminal got, status).  Reads until
    the program has ended and the terminal has been quiet a moment: a Wine
    server may hold the terminal open after."""
    master, slave = pty.openpty()
    try:
        tty.setraw(slave)
        process = subprocess.Popen(command, cwd=cwd, env=env,
                                   stdin=slave if input_terminal else subprocess.DEVNULL,
                                   stdout=slave, stderr=stderr)
    finally:
        os.close(slave)
    got = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ended = process.poll() is not None
            ready, _, _ = select.select([master], [], [], 0.5 if ended else 0.1)
            if not ready:
                if ended:
                    break
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: nothing holds the terminal any more
                chunk = b""
            if not chunk:
                break
            got += chunk
    finally:
        os.close(master)
    try:
        status = process.wait(timeout=max(deadline - time.monotonic(), 1))
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise
    return got, status


# Folders that make the program say each kind of message: the input, or
# None for none; whether Romfile.HEX is a directory; the message; status.
MESSAGE_FOLDERS = {
    "input not opened": (None, False, INPUT_OPEN, 1),
    "output not opened": (GOOD, True, OUTPUT_OPEN, 1),
    "wrong format, with a line number": (coe(HEADER + [b""] + data_lines()), False,
                                          bad_format(4), 1),
    "converted": (GOOD, False, CONVERTED, 0),
}


def make_message_folder(folder, name):
    """Fills `folder` for MESSAGE_FOLDERS[name]; returns (message, status)."""
    content, output_is_directory, message, status = MESSAGE_FOLDERS[name]
    if content is not None:
        folder.input.write_bytes(content)
    if output_is_directory:
        folder.output.mkdir()
    return message, status


class ConsoleMessages(unittest.TestCase):
    """On a terminal, or a Windows console, the letter in the messages reads
    as itself; anywhere else the bytes are the same whatever the locale."""

    def test_terminal_shows_the_letter_as_the_locale_reads_it(self):
        if WINE is not None:
            self.skipTest("a Windows build: under Wine its console decides what the terminal "
                          "gets (test_windows_console_shows_the_letter_in_every_code_page)")
        locales = {
            "LANG=C.UTF-8": ({"LANG": "C.UTF-8"}, True),
            "LC_CTYPE=en_US.utf8 over LANG=C": ({"LC_CTYPE": "en_US.utf8", "LANG": "C"}, True),
            "LC_ALL=C over LANG=C.UTF-8": ({"LC_ALL": "C", "LANG": "C.UTF-8"}, False),
            "no locale set": ({}, False),
        }
        for locale_name, (variables, utf8) in locales.items():
            for name in MESSAGE_FOLDERS:
                with self.subTest(locale=locale_name, message=name), Folder(self) as folder:
                    message, status = make_message_folder(folder, name)
                    expected = in_utf8(message) if utf8 else message
                    self.assertEqual(run_with_locale(folder, PROGRAM, variables, terminal=True),
                                     (expected, status))

    def test_pipe_gets_the_bytes_whatever_the_locale(self):
        for variables in ({"LANG": "C.UTF-8"}, {"LC_ALL": "C.UTF-8"},
                          {"LANG": "da_DK.ISO-8859-1"}):
            for name in MESSAGE_FOLDERS:
                with self.subTest(locale=variables, message=name), Folder(self) as folder:
                    message, status = make_message_folder(folder, name)
                    self.assertEqual(run_with_locale(folder, PROGRAM, variables, terminal=False),
                                     (message, status))

    def test_standard_output_decides_not_standard_input(self):
        # `romconv > file` at a UTF-8 prompt has its input on the terminal
        # and its output not; a terminal with its input from /dev/null is a
        # terminal all the same.
        ways = {
            "input on a terminal, output on a pipe": (True, False),
            "input from /dev/null, output on a terminal": (False, True),
        }
        for way, (input_terminal, terminal) in ways.items():
            if terminal and WINE is not None:
                continue  # under Wine its console decides what the terminal gets
            for name in MESSAGE_FOLDERS:
                with self.subTest(way=way, message=name), Folder(self) as folder:
                    message, status = make_message_folder(folder, name)
                    expected = in_utf8(message) if terminal else message
                    self.assertEqual(run_with_locale(folder, PROGRAM, {"LANG": "C.UTF-8"},
                                                     terminal, input_terminal),
                                     (expected, status))

    def test_windows_console_shows_the_letter_in_every_code_page(self):
        # On a terminal, Wine gives the program a console and sends the
        # terminal what the console shows, in the terminal's locale.  The
        # program runs from the folder, as `romconv` would on Windows, after
        # chcp sets the console's code page; None: Wine's own.  The screen
        # shows the message once and nothing else.
        if WINE is None:
            self.skipTest("not a Windows build run by Wine")
        if not locale_installed("C.UTF-8"):
            self.skipTest("Wine reads the terminal's locale, and C.UTF-8 is not installed")
        launcher, exe, rest = WINE
        run_here = " ".join(["romconv.exe"] + rest)
        for code_page in (65001, 850, 1252, None):
            if code_page is None:
                command = launcher + ["romconv.exe"] + rest
            else:
                command = launcher + ["cmd", "/c", "chcp %d >nul & %s" % (code_page, run_here)]
            for name in MESSAGE_FOLDERS:
                with self.subTest(code_page=code_page, message=name), Folder(self) as folder:
                    message, status = make_message_folder(folder, name)
                    shutil.copyfile(exe, folder.path / "romconv.exe")
                    got, got_status = run_with_locale(folder, command, {"LANG": "C.UTF-8"},
                                                      terminal=True)
                    self.assertEqual(screen_lines(got), [in_utf8(message).rstrip(b"\r\n "), b""],
                                     "the terminal got %r" % got)
                    self.assertEqual(got_status, status)


class WindowsReplace(unittest.TestCase):
    """The Windows build puts the new listing in place of the old one with
    ReplaceFileW (Converts.test_hidden_listing_replaced shows that the
    listing becomes another file): a run waits a moment for an old listing
    that another program holds, and puts its own in place of one that has
    gone.  The new file is marked to be deleted when it is closed until it
    is whole, so that a run that ends any way at all, killed included,
    leaves none behind.  A listing that cmd sends a message to is refused."""

    def setUp(self):
        if WINE is None:
            self.skipTest("not a Windows build run by Wine: ReplaceFileW, files marked to be "
                          "deleted when closed and Windows' cmd are Windows' own")

    @staticmethod
    def new_files(folder):
        return [name for name in folder.files() if name.startswith("Romfile.HEX.new-")]

    def start_waiting(self, folder, feed):
        """Starts the program on Romfile.COE, a FIFO, whose writing end is
        put in the list `feed`, and gives it the first 50 data lines;
        returns the program once it has made its new file and waits for
        the rest."""
        process = subprocess.Popen(folder.command, cwd=folder.path, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        feed.append(open(folder.input, "wb"))
        feed[0].write(coe(HEADER + data_lines()[:50]))
        feed[0].flush()
        deadline = time.monotonic() + 60
        while not self.new_files(folder):
            self.assertLess(time.monotonic(), deadline, "no new listing made")
            self.assertIsNone(process.poll(), "the program ended before it made its new file")
            time.sleep(0.01)
        return process

    @staticmethod
    def give_the_rest(feed):
        feed[0].write(coe(data_lines()[50:]))
        feed[0].close()

    @staticmethod
    def end(process, feed):
        for opened in feed:
            try:
                opened.close()
            except OSError:
                pass  # nobody reads it any more
        if process.poll() is None:
            process.kill()
            process.wait()

    @staticmethod
    def holder_processes(folder, names=(b"cmd.exe", b"ping")):
        """The Windows processes in `folder` that hold the listing: Wine's
        cmd and the ping it runs, or those of them named."""
        found = []
        for entry in Path("/proc").iterdir():
            try:
                if not entry.name.isdigit() or os.readlink(entry / "cwd") != str(folder.path):
                    continue
                first = (entry / "cmdline").read_bytes().split(b"\0")[0].split(b" ")[0]
            except OSError:
                continue  # ended, or not ours to look at
            if re.split(rb"[\\/]", first)[-1].lower() in names:
                found.append(int(entry.name))
        return found

    def hold_listing(self, folder):
        """Has Wine's cmd hold Romfile.HEX open, shared for reading alone,
        as the input of a ping that lasts a minute; returns once it holds
        it: cmd opens the file before it starts the ping."""
        holder = subprocess.Popen(
            WINE[0] + ["cmd", "/c", "ping -n 60 127.0.0.1 >nul <Romfile.HEX"],
            cwd=folder.path, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not self.holder_processes(folder, names=(b"ping",)):
            if time.monotonic() > deadline or holder.poll() is not None:
                self.release(folder, holder)
                self.fail("Wine's cmd did not start the ping that holds the listing")
            time.sleep(0.01)
        return holder

    def release(self, folder, holder):
        for pid in self.holder_processes(folder):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            holder.wait(timeout=60)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()

    def test_held_listing_waited_for(self):
        # Another program holds the old listing open, without letting it be
        # removed, from before the run writes its listing: the run tries the
        # replace again for about a second.  Released after 0.3 s, the
        # listing is replaced; held on, the run fails and leaves the old
        # listing as it was, and neither its new file nor any other.
        for name, release_after in (("for a moment", 0.3), ("for longer than the run waits",
                                                             None)):
            with self.subTest(name), Folder(self) as folder:
                folder.put_old_listing()
                os.mkfifo(folder.input)
                before = folder.listing_state()
                feed = []
                process = holder = None
                try:
                    process = self.start_waiting(folder, feed)
                    holder = self.hold_listing(folder)
                    self.give_the_rest(feed)
                    if release_after is not None:
                        time.sleep(release_after)
                        self.assertIsNone(process.poll(), "the run did not wait for the listing")
                        self.assertEqual(folder.listing_state(), before)
                        self.release(folder, holder)
                    said = process.communicate(timeout=120) + (process.returncode,)
                finally:
                    if holder is not None:
                        self.release(folder, holder)
                    if process is not None:
                        self.end(process, feed)
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])
                if release_after is None:
                    self.assertEqual(said, (WRITE_FAILED, b"", 1))
                    self.assertEqual(folder.listing_state(), before)
                else:
                    self.assertEqual(said, (CONVERTED, b"", 0))
                    self.assertEqual(folder.listing(), listing())

    def test_old_listing_removed_while_the_run_works(self):
        # The old listing is removed after the run made its new file and
        # before it puts it in place: there is nothing to replace, and the
        # new file takes the name all the same.
        with Folder(self) as folder:
            folder.put_old_listing()
            os.mkfifo(folder.input)
            feed = []
            process = None
            try:
                process = self.start_waiting(folder, feed)
                folder.output.unlink()
                self.give_the_rest(feed)
                said = process.communicate(timeout=120) + (process.returncode,)
            finally:
                if process is not None:
                    self.end(process, feed)
            self.assertEqual(said, (CONVERTED, b"", 0))
            self.assertEqual(folder.listing(), listing())
            self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])

    def test_killed_run_leaves_no_new_file(self):
        # Killed outright while it waits for its input, the run has no say:
        # the new file goes because it was marked to be deleted when closed,
        # and the Wine server closes the files of a process that ends.
        for old in (False, True):
            with self.subTest(old_listing=old), Folder(self) as folder:
                if old:
                    folder.put_old_listing()
                os.mkfifo(folder.input)
                before = folder.listing_state()
                feed = []
                process = None
                try:
                    process = self.start_waiting(folder, feed)
                    for pid in program_processes(process, folder):
                        os.kill(pid, signal.SIGKILL)
                    stdout, stderr = process.communicate(timeout=120)
                finally:
                    if process is not None:
                        self.end(process, feed)
                self.assertEqual((stdout, stderr), (b"", b""))
                deadline = time.monotonic() + 60
                while self.new_files(folder) and time.monotonic() < deadline:
                    time.sleep(0.01)  # the Wine server may close them a moment later
                self.assertEqual(folder.files(),
                                 ["Romfile.COE"] + (["Romfile.HEX"] if old else []))
                self.assertEqual(folder.listing_state(), before)

    def test_standard_stream_listing_refused_in_cmd(self):
        # `romconv > Romfile.HEX` in Windows' command interpreter, and the
        # like: the listing is where a message goes, opened by cmd, which
        # lets others read it but not write it.  The run cannot open it,
        # says so, and replaces nothing: the listing is the file it was, and
        # holds what cmd left in it and the message sent to it.  Each case:
        # the redirection; what the run says on the pipe; the listing.
        launcher, exe, rest = WINE
        cases = {
            ">": (b"", OUTPUT_OPEN),
            ">>": (b"", OLD_LISTING + OUTPUT_OPEN),
            "2>": (OUTPUT_OPEN, b""),
            "2>>": (OUTPUT_OPEN, OLD_LISTING),
        }
        for redirection, (said, left) in cases.items():
            with self.subTest(redirection), Folder(self) as folder:
                folder.input.write_bytes(GOOD)
                folder.put_old_listing()
                shutil.copyfile(exe, folder.path / "romconv.exe")
                inode = os.stat(folder.output).st_ino
                run_here = " ".join(["romconv.exe"] + rest) + " %sRomfile.HEX" % redirection
                done = subprocess.run(launcher + ["cmd", "/c", run_here], cwd=folder.path,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                self.assertEqual((done.stdout, done.returncode), (said, 1), done.stderr)
                self.assertEqual(folder.listing(), left)
                self.assertEqual(os.stat(folder.output).st_ino, inode)
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX", "romconv.exe"])


def split_wine(command):
    """(words up to `wine`, the .exe, the words after it) when `command`
    runs a .exe through Wine, with `setarch -R` put before `wine` unless a
    setarch is there already; None for any other command."""
    for at, word in enumerate(command[:-1]):
        if re.fullmatch(r"wine(64)?(-[\w.]+)?", os.path.basename(word)) and \
                command[at + 1].lower().endswith(".exe"):
            launcher = command[:at + 1]
            if not any(os.path.basename(w) == "setarch" for w in launcher[:-1]):
                launcher[-1:-1] = ["setarch", "-R"]
            return launcher, command[at + 1], command[at + 2:]
    return None


def check_started(case, status, stdout, stderr):
    """Fails, saying so, when Wine died before the program ran: the program
    always says one line, so a failure with nothing said is Wine's."""
    if WINE is not None and status != 0 and stdout == b"":
        case.fail("Wine did not start the program (status %d); Wine said: %s" % (
            status, stderr.decode(errors="replace").strip() or "nothing"))


def from_here(command):
    """`command` with every word that names an existing file or folder by a
    relative path made absolute: the cases run the program from folders of
    their own."""
    return [os.path.abspath(word) if os.sep in word and not os.path.isabs(word)
            and os.path.exists(word) else word for word in command]


def command_problem(command):
    """Why `command` cannot run the program, before any case tries it: its
    first word is no program that can be run, or a program file it names
    (a .exe, a .wasm, a .js) is not there.  None when it looks runnable."""
    if command[0].startswith("-"):
        return "unknown option %s (--help tells the usage)" % command[0]
    if shutil.which(command[0]) is None:
        return "cannot run %s: no such program, or it may not be run" % command[0]
    for word in command[1:]:
        if word.lower().endswith((".exe", ".wasm", ".js")) and not os.path.isfile(word):
            return "cannot run %s: no such file %s" % (shlex.join(command), word)
    return None


def behaviour_classes():
    """The classes of cases, in the order they stand here."""
    return [value for value in globals().values()
            if isinstance(value, type) and issubclass(value, unittest.TestCase)]


def main():
    global PROGRAM, WINE
    args = sys.argv[1:]
    if args and args[0] in ("--help", "-h"):
        print(__doc__.strip())
        return
    if args == ["--list-classes"]:
        for case_class in behaviour_classes():
            print(case_class.__name__)
        return
    names = []
    while len(args) >= 2 and args[0] == "--class":
        names.append(args[1])
        args = args[2:]
    classes = {case_class.__name__: case_class for case_class in behaviour_classes()}
    unknown = [name for name in names if name not in classes]
    if unknown:
        sys.exit("no class of cases named %s; --list-classes names them" % ", ".join(unknown))
    PROGRAM = from_here(args or shlex.split(os.environ.get("ROMCONV_COMMAND", "")))
    if not PROGRAM:
        sys.exit(__doc__)
    problem = command_problem(PROGRAM)
    if problem:
        print("end_to_end.py: %s" % problem, file=sys.stderr)
        sys.exit(2)
    WINE = split_wine(PROGRAM)
    if WINE is not None:
        PROGRAM = WINE[0] + [WINE[1]] + WINE[2]
    loader = unittest.defaultTestLoader
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(classes[name]) for name in names) \
        if names else loader.loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        print("\nskipped:", file=sys.stderr)
        for case, reason in result.skipped:
            print("  %s: %s" % (case.id().split(".", 1)[-1], reason), file=sys.stderr)
        if len(result.skipped) >= result.testsRun:
            print("every case was skipped", file=sys.stderr)
            sys.exit(SKIPPED)


if __name__ == "__main__":
    main()
