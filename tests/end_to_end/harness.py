"""The harness of the end-to-end tests: the program under test and how it
is run, the fresh folders the cases run it in, the inputs and messages they
share, the probes for Wine and WASI, and the runner, main()."""

import atexit
import errno
import hashlib
import os
import pty
import re
import resource
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import tty
import unittest
from pathlib import Path
import importlib

USAGE = """End-to-end tests of romconv: the program runs as a black box in a fresh
folder, and each case checks the bytes on stdout, the exit status, the
listing left behind and that the input was not touched.

Usage: end_to_end.py [--class CLASS | --class=CLASS]... COMMAND [ARG...]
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
  the classes, one a line.  The options come before COMMAND: one of them
  after it is refused (status 2), since the words after COMMAND are its own.

  Exit status: 0 when every case that ran passed, 1 when one failed, 2
  when COMMAND is missing or cannot be run, or an option is misplaced, lacks
  its value or names no class (said before any case runs), and 77 (SKIPPED)
  when every case was skipped; each skip says why.  With the
  environment variable CI set (to anything but empty), a case that would be
  skipped because a tool it needs is not installed fails instead.
"""

PROGRAM = []


# For a Windows build, PROGRAM cut in three: the words up to and including
# `wine`, the .exe, and any words after it.  None for a native build.
WINE = None


EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


# The listing that the example converts into.
EXPECTED = EXAMPLES / "Romfile.HEX.expected"


CONVERTED = b"Romfile.COE converted to Romfile.HEX \r\n"


INPUT_OPEN = b"FEJL! INDFIL KUNNE IKKE \x8fBNES\r\n"


OUTPUT_OPEN = b"FEJL! UDFIL KUNNE IKKE \x8fBNES\r\n"


TOO_SHORT = b"FEJL! INDFIL ER FOR KORT\r\n"


WRITE_FAILED = b"FEJL! UDFIL KUNNE IKKE SKRIVES\r\n"


# The file each failure that has a reason is about: a failed run says on
# stderr, last, which file and why, in the system's words (or the
# program's own, where no system error says it).
REASON_FILE = {INPUT_OPEN: b"Romfile.COE", OUTPUT_OPEN: b"Romfile.HEX",
               WRITE_FAILED: b"Romfile.HEX"}


REASON = re.compile(rb"romconv: (Romfile\.COE|Romfile\.HEX): ([^\r\n]+)\r\n\Z")


def split_reason(case, stdout, stderr):
    """(stderr without its reason line, the reason's words) for a run that
    said `stdout`; a run that failed on a file must end its stderr with a
    reason about that file, and any other run has none (None).  With
    `stdout` unknown (b""), a reason found is split off."""
    found = REASON.search(stderr)
    wanted = REASON_FILE.get(stdout)
    if wanted is None and stdout:
        case.assertIsNone(found, "a reason on stderr, though the run said %r" % stdout)
        return stderr, None
    if found is None:
        if wanted is not None:
            case.fail("no reason on stderr (romconv: %s: ...) for %r; stderr: %r" % (
                wanted.decode(), stdout, stderr))
        return stderr, None
    if wanted is not None:
        case.assertEqual(found.group(1), wanted, "the reason names the wrong file")
    return stderr[:found.start()], found.group(2)


# What Windows, or Wine, says for the errors that the cases meet: Wine's
# words and Windows' own.  A folder that is opened as a file is refused
# there as any file the program may not open.
WINDOWS_WORDS = {
    errno.ENOENT: (b"File not found.", b"The system cannot find the file specified."),
    # Where Windows says only that access was denied, the program's own.
    errno.EISDIR: (b"Is a folder",),
    errno.EACCES: (b"Access denied.", b"Access is denied."),
    errno.ENOSPC: (b"Disk full.", b"There is not enough space on the disk."),
}


def check_reason(case, words, code, windows=None):
    """That the reason's `words` are the system's own for the error `code`
    (an errno): strerror's on Linux and under WASI, the system's message on
    Windows, or there `windows` where it is given (the program's own words,
    where Windows says only that access was denied)."""
    if WINE is not None:
        case.assertIn(words, (windows,) if windows is not None else WINDOWS_WORDS[code])
    else:
        case.assertEqual(words, os.strerror(code).encode())


def without_reason(stderr):
    """stderr without a reason line at its end, where the message it goes
    with has been shown otherwise (on a terminal)."""
    found = REASON.search(stderr)
    return stderr if found is None else stderr[:found.start()]


def bad_format(line_number):
    return b"FEJL! FORKERT FORMAT I INDFIL, LINJE %d\r\n" % line_number


def not_hex(word, line_number, shown, count=1):
    """The warning on stderr: word `word` (from 1), from input line
    `line_number`, shown as `shown`, and `count` such words in all."""
    total = b" (%d ORD I ALT)" % count if count > 1 else b""
    return b'ADVARSEL! ORD %d FRA LINJE %d ER IKKE 5 HEX-CIFRE: "%s"%s\r\n' % (
        word, line_number, shown, total)


# On stderr, after the warning, for an input without a byte-order mark that
# looks like UTF-16.
UTF16_NO_MARK = b"ADVARSEL! INDFIL LIGNER UTF-16 UDEN BOM: GEM DEN SOM UTF-8 ELLER UTF-16 MED BOM\r\n"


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


def reachable_by_others(path):
    """Whether any user may read `path` and pass through every folder above
    it."""
    path = Path(path).resolve()
    if not os.stat(path).st_mode & stat.S_IROTH:
        return False
    return all(os.stat(parent).st_mode & stat.S_IXOTH for parent in path.parents)


REACHABLE = {}


def reachable_program():
    """PROGRAM as another user can run it.  Where a file it names lies where
    others may not reach it (a clone in /root, in a 0700 home, in a folder
    of mktemp -d), that file is copied, once a run of the suite, into a
    folder that anyone may read, kept until the suite ends, and the command
    names the copy."""
    if "command" not in REACHABLE:
        command = list(PROGRAM)
        copies = None
        for at, word in enumerate(command):
            if not os.path.isabs(word) or not os.path.isfile(word) or reachable_by_others(word):
                continue
            if copies is None:
                copies = Path(tempfile.mkdtemp(prefix="romconv-reachable-"))
                copies.chmod(0o755)
                atexit.register(shutil.rmtree, copies, True)
            place = copies / str(at)
            place.mkdir(mode=0o755)
            command[at] = str(shutil.copy2(word, place / os.path.basename(word)))
            os.chmod(command[at], os.stat(command[at]).st_mode | stat.S_IROTH)
        REACHABLE["command"] = command
    return REACHABLE["command"]


def unmount(path):
    """Unmounts `path`, trying again a while where it is busy (Wine's server
    may hold a folder a moment after the program has ended), and at the
    last detaching it lazily: no case leaves a mount behind."""
    for _ in range(100):
        done = subprocess.run(["umount", str(path)], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        if done.returncode == 0 or b"not mounted" in done.stderr:
            return
        time.sleep(0.1)
    subprocess.run(["umount", "--lazy", str(path)], stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=60)


def program_files():
    """The files that PROGRAM names, the command first."""
    found = shutil.which(PROGRAM[0])
    files = [Path(found)] if found else []
    return files + [Path(arg) for arg in PROGRAM[1:] if Path(arg).is_file()]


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
        self.reason = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.tmp.cleanup()

    def run(self, args=(), limit_file_size=None, umask=None, environment=None, stderr=b"",
            stdout_unread=False, reason=None):
        """Runs the program, with `environment` added to the environment;
        checks that it wrote `stderr` to stderr, byte for byte, besides the
        reason of a failure (split_reason; `reason`, when given, its words),
        and left Romfile.COE as it found it.  With `stdout_unread`, standard
        output is a pipe whose reading end is closed before the program
        starts.  Returns (stdout, status); the reason's words, or None, are
        kept in self.reason."""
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
        said, self.reason = split_reason(self.case, got, done.stderr)
        self.case.assertEqual(said, stderr)
        if reason is not None:
            self.case.assertEqual(self.reason, reason)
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


TRACED_CALL = re.compile(r"^([a-z_0-9]+)\((.*)\) += (-?\d+|\?)", re.M)


def traced_calls(case, prepare, launcher=()):
    """Every system call of a clean run, under strace, in a folder that
    `prepare(folder)` fills, started by `launcher` before strace when given:
    (name, its count among the calls of that name, as strace's `when`
    counts them, its arguments, its result)."""
    with Folder(case) as folder:
        prepare(folder)
        log = folder.path.parent / (folder.path.name + ".trace")
        try:
            subprocess.run(list(launcher) + ["strace", "-qq", "-o", str(log)] + PROGRAM,
                           cwd=folder.path, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120, env=traced_environment())
            text = log.read_text()
        finally:
            log.unlink(missing_ok=True)
    counts = {}
    calls = []
    for name, args, result in TRACED_CALL.findall(text):
        counts[name] = counts.get(name, 0) + 1
        calls.append((name, counts[name], args, result))
    return calls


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


# The modules of the behaviour families, in the order their classes run.
FAMILIES = ['converts', 'replaced', 'disks', 'shared', 'failures', 'words', 'simulators', 'marks',
            'console', 'driver']


def behaviour_classes():
    """The classes of cases, family by family, in the order they stand."""
    classes = []
    for family in FAMILIES:
        module = importlib.import_module("." + family, __package__)
        classes += [value for value in vars(module).values()
                    if isinstance(value, type) and issubclass(value, unittest.TestCase)
                    and value.__module__ == module.__name__]
    return classes


def usage_error(text):
    """Says what is wrong with how the suite was started, and exits 2, as a
    misplaced option does: no case has run."""
    print("end_to_end.py: %s" % text, file=sys.stderr)
    sys.exit(2)


def main():
    global PROGRAM, WINE
    args = sys.argv[1:]
    if args and args[0] in ("--help", "-h"):
        print(USAGE.strip())
        return
    if args == ["--list-classes"]:
        for case_class in behaviour_classes():
            print(case_class.__name__)
        return
    names = []
    while args and (args[0] == "--class" or args[0].startswith("--class=")):
        if args[0] == "--class":
            if len(args) < 2 or args[1].startswith("-"):
                usage_error("--class needs the name of a class of cases (--list-classes names them)")
            names.append(args[1])
            args = args[2:]
        else:
            names.append(args[0][len("--class="):])
            args = args[1:]
    classes = {case_class.__name__: case_class for case_class in behaviour_classes()}
    unknown = [name for name in names if name not in classes]
    if unknown:
        usage_error("no class of cases named %s; --list-classes names them" % ", ".join(unknown))
    PROGRAM = from_here(args or shlex.split(os.environ.get("ROMCONV_COMMAND", "")))
    if not PROGRAM:
        print("end_to_end.py: no command to test: give one, or set ROMCONV_COMMAND\n\n" +
              USAGE.strip(), file=sys.stderr)
        sys.exit(2)
    misplaced = [word for word in PROGRAM[1:] if word in ("--class", "--list-classes", "--help")]
    if misplaced:
        print("end_to_end.py: %s after the command: the options come before it (%s)" % (
            misplaced[0], "end_to_end.py [--class CLASS]... COMMAND [ARG...]"), file=sys.stderr)
        sys.exit(2)
    problem = command_problem(PROGRAM)
    if problem:
        print("end_to_end.py: %s" % problem, file=sys.stderr)
        sys.exit(2)
    WINE = split_wine(PROGRAM)
    if WINE is not None:
        PROGRAM = WINE[0] + [WINE[1]] + WINE[2]
    loader = unittest.defaultTestLoader
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(classes[name])
                               for name in (names or classes))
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
