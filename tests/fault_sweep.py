#!/usr/bin/env python3
"""The system-call fault sweep and kill sweep of romconv: each system call
that a run makes, failed in turn with each error that it can really meet,
and the run killed at each of them, in fresh temporary folders; after every
run, Romfile.HEX must be the whole old listing or the whole new one, and
nothing else may be left in the folder.

Usage: fault_sweep.py [--help] COMMAND [ARG...]
  COMMAND runs the program, a native Linux program of this machine (for
  instance build-test/romconv); a word of it that names an existing file
  or folder by a relative path is taken from the folder the sweep is
  started in.

  The sweep traces one clean run of each setup with strace, and takes the
  program's system calls from its first rt_sigaction on: those before it
  are the C library's and the sanitizers' start-up.  Every occurrence of
  each such call is then failed with `strace -e inject` in a run of its own
  (and, where a failed run removes its new file, that removal is failed
  too), the same for a run whose file system refuses files without a name
  (O_TMPFILE), and each run is killed at each call.  A few targeted cases
  follow, named so that a failure reads clearly.

  Exit status: 0 when every case passed, 1 when one failed, 2 when the
  command cannot be run, and 77 (SKIPPED) when nothing could be swept (a
  program of another system, or no strace), with the reason.  With the
  environment variable CI set (to anything but empty), a missing strace is
  a failure instead.
"""

import concurrent.futures
import ctypes
import errno as error_codes
import os
import platform
import pwd
import re
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, NamedTuple, Optional

PROGRAM = []
SKIPPED = 77

CONVERTED = b"Romfile.COE converted to Romfile.HEX \r\n"
INPUT_OPEN = b"FEJL! INDFIL KUNNE IKKE \x8fBNES\r\n"
OUTPUT_OPEN = b"FEJL! UDFIL KUNNE IKKE \x8fBNES\r\n"
TOO_SHORT = b"FEJL! INDFIL ER FOR KORT\r\n"
WRITE_FAILED = b"FEJL! UDFIL KUNNE IKKE SKRIVES\r\n"
BAD_FORMAT = re.compile(rb"FEJL! FORKERT FORMAT I INDFIL, LINJE [0-9]+\r\n")
FAILURE_MESSAGES = (INPUT_OPEN, OUTPUT_OPEN, TOO_SHORT, WRITE_FAILED)
# A new file that a failed run could not remove, named on stderr.
LEFT_BEHIND = re.compile(rb"ADVARSEL! KUNNE IKKE FJERNE (Romfile\.HEX\.new-[0-9]+-[0-9a-f]+)\r\n")
NEW_NAME = re.compile(r"Romfile\.HEX\.new-[0-9]+-[0-9a-f]+")

# The image and the listings of the end-to-end tests, from their harness.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Why a run failed on a file, on stderr, last: which file, and the reason.
from end_to_end.harness import GOOD, REASON, REASON_FILE, listing  # noqa: E402

NEW = listing()
# The listing of an earlier run: other words, and eight lines longer than
# the new one, so that a listing written in place is cut to the new length
# (and the cut can fail).
OLD = listing([b"%05X" % ((i * 0x51ED3) & 0xFFFFF) for i in range(1032)])
OLD_MODE = 0o640
USER_ATTRIBUTE = ("user.rom", b"waveform unit")
ACL = "system.posix_acl_access"

# The errors each system call can really meet.  A call not named here is
# swept with EIO alone; those that cannot fail are not swept at all.
# ENOTSUP is EOPNOTSUPP on Linux, and strace knows it by that name alone.
ERRORS = {
    "openat": ["EACCES", "ENOSPC", "EIO", "EMFILE", "EROFS", "EDQUOT", "EOPNOTSUPP"],
    "write": ["ENOSPC", "EIO", "EDQUOT", "EFBIG", "EINTR"],
    "read": ["EIO", "EINTR"],
    "fsync": ["EIO", "ENOSPC", "EINVAL", "EINTR"],
    "close": ["EIO", "ENOSPC"],
    "newfstatat": ["EIO", "EACCES"],
    "fstat": ["EIO"],
    "lseek": ["EIO"],
    "linkat": ["EEXIST", "ENOSPC", "EIO", "EPERM", "ENOENT", "EDQUOT"],
    "rename": ["EIO", "ENOSPC", "EACCES", "EXDEV", "EPERM", "EBUSY"],
    "unlink": ["EIO", "EACCES"],
    "ftruncate": ["EIO", "EPERM", "EINTR"],
    "fchmod": ["EPERM", "EIO", "EOPNOTSUPP"],
    "fchown": ["EPERM", "EIO", "EOPNOTSUPP"],
    "fsetxattr": ["EPERM", "EIO", "EOPNOTSUPP", "ENOSPC"],
    "fgetxattr": ["EPERM", "EIO", "EOPNOTSUPP"],
    "flistxattr": ["EPERM", "EIO", "EOPNOTSUPP"],
    "getrandom": ["ENOSYS", "EINTR"],
    "rt_sigprocmask": ["EINVAL"],
    "rt_sigaction": ["EINVAL"],
    "ioctl": ["EIO"],
}
CANNOT_FAIL = {"getpid", "umask", "exit_group", "geteuid"}


# The program's calls -------------------------------------------------------

class Call(NamedTuple):
    name: str
    occurrence: int  # of this call in the whole run, counted as strace's when= counts
    args: str
    result: str


CALL_LINE = re.compile(r"^\d+ +([a-z_0-9]+)\((.*)\) += (.*)$")
UNFINISHED_LINE = re.compile(r"^\d+ +([a-z_0-9]+)\((.*) <unfinished \.\.\.>$")


def program_calls(log):
    """The calls in the strace log `log` from the program's first
    rt_sigaction on, each with its occurrence.  That is the one for SIGXFSZ,
    which the program sets up first; the sanitizers' rt_sigaction calls of
    their own start-up come before it."""
    counts = {}
    calls = []
    for line in log.splitlines():
        found = CALL_LINE.match(line) or UNFINISHED_LINE.match(line)
        if not found:
            continue  # a signal, the exit, the rest of an unfinished call
        name, args = found.group(1), found.group(2)
        result = found.group(3) if found.re is CALL_LINE else "?"
        counts[name] = counts.get(name, 0) + 1
        calls.append(Call(name, counts[name], args, result))
    start = next((i for i, call in enumerate(calls)
                  if call.name == "rt_sigaction" and call.args.startswith("SIGXFSZ")), None)
    if start is None:
        start = next((i for i, call in enumerate(calls) if call.name == "rt_sigaction"), 0)
    return calls[start:]


def first_call(calls, name, test=lambda call: True):
    return next((call for call in calls if call.name == name and test(call)), None)


def creates_named_file(call):
    return call.name == "openat" and "O_CREAT|O_EXCL" in call.args


def makes_nameless_file(call):
    return call.name == "openat" and "O_TMPFILE" in call.args


def succeeded(call):
    return not call.result.startswith("-1")


# Refusing files without a name ----------------------------------------------
#
# strace keeps one injection a system call: the last -e inject for openat
# wins.  A run that sweeps the openat calls of the named-file path needs
# the open with O_TMPFILE refused as well, so that refusal comes from the
# kernel instead: a seccomp filter, set by this script on itself before it
# starts strace, makes every open with O_TMPFILE fail with EOPNOTSUPP, as
# on a file system that has no such files.  strace sees the call and its
# error; its own injections and occurrences are as without the filter.

SECCOMP_ARCHES = {
    # machine: (AUDIT_ARCH_*, openat's number, open's number or none)
    "x86_64": (0xC000003E, 257, 2),
    "aarch64": (0xC00000B7, 56, 0xFFFFFFFF),
}
O_TMPFILE_BIT = 0o20000000  # __O_TMPFILE, the bit O_TMPFILE adds to O_DIRECTORY
EOPNOTSUPP = 95
REFUSER = "--exec-refusing-o-tmpfile"  # the script's own way in, for the filter


def refusing_filter():
    """The seccomp program, as bytes, for this machine; None where there is
    none for it."""
    if platform.machine() not in SECCOMP_ARCHES or sys.byteorder != "little":
        return None
    arch, openat, open_ = SECCOMP_ARCHES[platform.machine()]

    def ins(code, k, jt=0, jf=0):
        return struct.pack("=HBBI", code, jt, jf, k)

    load, equal, bit_set, jump, ret = 0x20, 0x15, 0x45, 0x05, 0x06
    # seccomp_data: nr at 0, arch at 4, then args[6] of 8 bytes from 16.
    return b"".join([
        ins(load, 4), ins(equal, arch, 0, 8),         # another ABI: allow
        ins(load, 0), ins(equal, openat, 0, 2),
        ins(load, 16 + 8 * 2), ins(jump, 2),          # openat's flags
        ins(equal, open_, 0, 3), ins(load, 16 + 8 * 1),  # open's flags
        ins(bit_set, O_TMPFILE_BIT, 0, 1),
        ins(ret, 0x00050000 | EOPNOTSUPP),            # SECCOMP_RET_ERRNO
        ins(ret, 0x7FFF0000)])                        # SECCOMP_RET_ALLOW


def exec_refusing_o_tmpfile(command):
    """Sets the filter on this process and becomes `command`."""
    program = refusing_filter()

    class sock_fprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]

    libc = ctypes.CDLL(None, use_errno=True)
    fprog = sock_fprog(len(program) // 8, program)
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    if libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0 or \
            libc.prctl(pr_set_seccomp, seccomp_mode_filter, ctypes.byref(fprog)) != 0:
        sys.exit("seccomp: %s" % os.strerror(ctypes.get_errno()))
    # Python ignores these; the program starts with them at their default.
    for number in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(number, signal.SIG_DFL)
    os.execvp(command[0], command)


# The setups -----------------------------------------------------------------

class FileState(NamedTuple):
    bytes: bytes
    mode: int
    uid: int
    gid: int
    ino: int
    nlink: int
    attributes: tuple


class LinkState(NamedTuple):
    target: str
    file: Optional[FileState]


def attributes(path):
    """The extended attributes a listing's owner gave it and the new one
    must keep: the ACL and the user's own."""
    try:
        names = sorted(os.listxattr(path))
    except OSError:
        return ()
    return tuple((name, os.getxattr(path, name)) for name in names
                 if name.startswith("user.") or name == ACL)


def file_state(path):
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return FileState(Path(path).read_bytes(), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                     st.st_ino, st.st_nlink, attributes(path))


def listing_state(folder):
    """Romfile.HEX: None, its state, or, for a symbolic link, where it
    points and the state of what it points to."""
    path = folder / "Romfile.HEX"
    if not os.path.lexists(path):
        return None
    if path.is_symlink():
        return LinkState(os.readlink(path), file_state(path))
    return file_state(path)


def input_state(folder):
    path = folder / "Romfile.COE"
    st = os.lstat(path)
    return (stat.S_IFMT(st.st_mode), st.st_ino, path.read_bytes())


def acl():
    """An ACL, as its extended attribute's bytes, that matches OLD_MODE and
    lets one more user read: user::rw- user:4321:r-- group::r-- mask::r--
    other::---."""
    undefined = 0xFFFFFFFF
    entries = [(0x01, 6, undefined), (0x02, 4, 4321), (0x04, 4, undefined),
               (0x10, 4, undefined), (0x20, 0, undefined)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


NOTES = set()  # what the sweep could not do here, or allowed, said at the end
# The calls, and their errors, whose failure the sweep accepted as a
# failed run that kept the old listing: named at the end.
ACCEPTED = set()


def old_listing(path, acl_too=True, mode=OLD_MODE):
    """Puts the listing of an earlier run at `path`: mode 0640 (or `mode`),
    and where the sweep runs as root, owned by nobody and its group, so that
    the new listing must be given them; with a user attribute and an ACL,
    where the file system takes them (the ACL left off without `acl_too`,
    so that the mode is given by fchmod alone)."""
    path.write_bytes(OLD)
    path.chmod(mode)
    nobody = None
    if os.geteuid() == 0:
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            pass
    if nobody is not None:
        os.chown(path, nobody.pw_uid, nobody.pw_gid)
    if nobody is not None:
        path.chmod(mode)  # the owner's change cleared the set-ID bits
    try:
        os.setxattr(path, *USER_ATTRIBUTE)
        if acl_too:
            os.setxattr(path, ACL, acl())
    except OSError as error:
        NOTES.add("the old listing has no extended attributes here: %s" % error.strerror)


@dataclass(eq=False)
class Setup:
    key: str
    title: str
    prepare: Callable
    kind: str  # "new", "replace", "in place" or "refused"

    def __str__(self):
        return "(%s) %s" % (self.key, self.title)


def no_listing(folder):
    pass


def hard_link(folder):
    old_listing(folder / "Romfile.HEX")
    os.link(folder / "Romfile.HEX", folder / "listing.hex")


def link_to_listing(folder):
    old_listing(folder / "rom.hex")
    (folder / "Romfile.HEX").symlink_to("rom.hex")


def link_to_input(folder):
    (folder / "Romfile.HEX").symlink_to("Romfile.COE")


SETUPS = [
    Setup("a", "no old listing", no_listing, "new"),
    Setup("b", "an old listing", lambda folder: old_listing(folder / "Romfile.HEX"), "replace"),
    Setup("c", "Romfile.HEX a link to rom.hex", link_to_listing, "in place"),
    Setup("d", "an old listing with a second name", hard_link, "in place"),
    Setup("e", "Romfile.HEX a link to Romfile.COE", link_to_input, "refused"),
    Setup("f", "an old listing with no ACL, mode 06640 (set-user-ID and set-group-ID)",
          lambda folder: old_listing(folder / "Romfile.HEX", acl_too=False, mode=0o6640),
          "replace"),
]
SETUP = {setup.key: setup for setup in SETUPS}


# Running a case ---------------------------------------------------------------

@dataclass
class Outcome:
    status: int
    stdout: bytes
    stderr: bytes
    input_before: tuple
    input_after: tuple
    names_before: list
    names_after: list
    before: object
    after: object
    calls: list
    timed_out: bool = False


def injection(name, occurrence, errno=None, kill=False):
    action = "signal=SIGKILL" if kill else "error=%s" % errno
    return "inject=%s:%s:when=%d" % (name, action, occurrence)


def strace_command(injections, log, refused):
    command = ["strace", "-f", "-qq", "-o", log]
    for option in injections:
        command += ["-e", option]
    command += PROGRAM
    if refused:
        command = [sys.executable, os.path.abspath(__file__), REFUSER] + command
    return command


def environment():
    """LeakSanitizer, where the program has it, cannot work under a tracer."""
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return dict(os.environ, ASAN_OPTIONS=asan)


def run(setup, injections=(), refused=False, log=True):
    """Runs the program under strace with `injections` in a fresh folder
    made as `setup` says; the log is kept beside the folder, not in it."""
    with tempfile.TemporaryDirectory(prefix="romconv-sweep-") as root:
        folder = Path(root) / "run"
        folder.mkdir()
        (folder / "Romfile.COE").write_bytes(GOOD)
        setup.prepare(folder)
        names_before = sorted(os.listdir(folder))
        input_before = input_state(folder)
        before = listing_state(folder)
        log_path = os.path.join(root, "strace.log") if log else "/dev/null"
        timed_out = False
        try:
            done = subprocess.run(strace_command(injections, log_path, refused), cwd=folder,
                                  stdin=subprocess.DEVNULL, capture_output=True,
                                  env=environment(), timeout=60)
            status, stdout, stderr = done.returncode, done.stdout, done.stderr
        except subprocess.TimeoutExpired as expired:
            status, stdout, stderr, timed_out = None, expired.stdout or b"", \
                expired.stderr or b"", True
        calls = []
        if log and os.path.exists(log_path):  # strace, refusing its arguments, writes none
            calls = program_calls(Path(log_path).read_text(errors="replace"))
        return Outcome(status, stdout, stderr, input_before, input_state(folder), names_before,
                       sorted(os.listdir(folder)), before, listing_state(folder), calls,
                       timed_out)


def reproduce(setup, injections, refused):
    words = strace_command(injections, "LOG", refused)
    return "in a folder made as setup %s: %s" % (setup, shlex.join(words))


# What every run must keep ------------------------------------------------------

def describe(data):
    if data == NEW:
        return "the new listing"
    if data == OLD:
        return "the old listing"
    if data == NEW + OLD[len(NEW):]:
        return "the new listing followed by the old one's last lines"
    return "%d bytes, neither the old listing nor the new one" % len(data)


def differences(before, after):
    """What differs between two states of the listing, in words."""
    if before == after:
        return []
    if before is None or after is None:
        return ["the listing was %s, is %s" % ("none" if before is None else "there",
                                                "none" if after is None else "there")]
    if isinstance(before, LinkState) or isinstance(after, LinkState):
        if type(before) is not type(after):
            return ["Romfile.HEX was %s, is %s" % (
                "a link" if isinstance(before, LinkState) else "a file",
                "a link" if isinstance(after, LinkState) else "a file")]
        found = [] if before.target == after.target else [
            "the link points to %r, not %r" % (after.target, before.target)]
        return found + differences(before.file, after.file)
    found = []
    for name in FileState._fields:
        was, now = getattr(before, name), getattr(after, name)
        if was != now:
            if name == "bytes":
                found.append("it holds %s, not %s" % (describe(now), describe(was)))
            elif name == "mode":
                found.append("mode %04o, not %04o" % (now, was))
            else:
                found.append("%s %r, not %r" % (name, now, was))
    return found


UMASK = os.umask(0)
os.umask(UMASK)


# What a file system that keeps no permission bits, owners or extended
# attributes (FAT, exFAT) answers when the run would give the new listing
# them: the run makes the listing all the same, with what the file system
# keeps, and never with more than the old one gave (README, Output).
NOT_KEPT = {"fchmod": "mode", "fchown": "owner", "fsetxattr": "attributes",
            "flistxattr": "attributes"}


def not_kept(faults):
    """What of the old listing the file system was made to refuse by
    `faults`: a subset of "mode", "owner", "attributes"."""
    return {NOT_KEPT[name] for name, _, errno in faults
            if name in NOT_KEPT and errno in ("EPERM", "EOPNOTSUPP")}


def within(after_mode, expected_mode):
    return after_mode & ~expected_mode == 0


def new_listing_problems(setup, before, after, refused=frozenset()):
    """What is wrong with the listing `after` of a run that converted, where
    the listing was `before`; `refused`, what the file system refused to
    keep (not_kept)."""
    if setup.kind == "refused":
        return ["the listing was not refused, though Romfile.HEX is a link to Romfile.COE"]
    if setup.kind == "new":
        if not isinstance(after, FileState):
            return ["Romfile.HEX is %s, not a file" % ("none" if after is None else "a link")]
        expected = after._replace(bytes=NEW, mode=0o666 & ~UMASK, uid=os.geteuid(), nlink=1,
                                  attributes=())
        if "mode" in refused and within(after.mode, expected.mode):
            expected = expected._replace(mode=after.mode)
        return differences(expected, after)
    if setup.kind == "replace":
        # The new file, or, where the folder refused a new one, the old
        # one written in place: either way with all that the old one had,
        # less what the file system refused, and never more.
        if not isinstance(after, FileState):
            return ["Romfile.HEX is %s, not a file" % ("none" if after is None else "a link")]
        expected = before._replace(bytes=NEW, ino=after.ino)
        if "owner" in refused:
            mode = expected.mode
            if after.uid != before.uid:
                mode &= ~stat.S_ISUID
            if after.gid != before.gid:
                mode &= ~(stat.S_ISGID | 0o070)
            expected = expected._replace(uid=after.uid, gid=after.gid, mode=mode)
            # The ACL's mask follows the group's bits, taken away with the
            # group: the rest of the ACL, and every other attribute, stay.
            if after.gid != before.gid:
                without_acl = [item for item in after.attributes if item[0] != ACL]
                if without_acl == [item for item in before.attributes if item[0] != ACL]:
                    expected = expected._replace(attributes=after.attributes)
        if "mode" in refused and within(after.mode, expected.mode):
            expected = expected._replace(mode=after.mode)
        if "attributes" in refused and set(after.attributes) <= set(before.attributes):
            expected = expected._replace(attributes=after.attributes)
        return differences(expected, after)
    # In place: the same file, its new bytes, nothing else changed.
    if isinstance(before, LinkState):
        expected = before._replace(file=before.file._replace(bytes=NEW))
    else:
        expected = before._replace(bytes=NEW)
    return differences(expected, after)


def promise_problems(setup, outcome, faults, message_write, in_place_at=None):
    """What a run broke of the promise: `faults` are the injected faults
    ((call name, occurrence, errno)), `message_write` the call that writes
    the message ((name, occurrence)).  A new file may be left only where
    its removal was failed, and must then be named on stderr.
    `in_place_at` lists the calls ((name, occurrence)) made once the new
    listing is whole under its name (the flush of the folder after the
    rename, the flush after a cut in place): failed, the run says so with
    status 1, and the listing is the new one."""
    problems = []
    late = any(fault[:2] in (in_place_at or ()) for fault in faults)
    if outcome.timed_out:
        return ["the run did not end within 60 s"]
    if outcome.input_after != outcome.input_before:
        problems.append("Romfile.COE changed")
    leftover_allowed = any(name == "unlink" for name, _, _ in faults)
    named = [found.group(1).decode() for found in LEFT_BEHIND.finditer(outcome.stderr)]
    rest = LEFT_BEHIND.sub(b"", outcome.stderr)
    reason = REASON.search(rest)
    if reason is not None:
        rest = rest[:reason.start()]
    wanted = REASON_FILE.get(outcome.stdout)
    if wanted is not None and outcome.status == 1:
        # Unless a write failed, which may be the reason's own.
        if reason is None and not any(name == "write" for name, _, _ in faults):
            problems.append("no reason on stderr for %r" % outcome.stdout)
        elif reason is not None and reason.group(1) != wanted:
            problems.append("the reason names %s" % reason.group(1).decode())
    elif reason is not None and outcome.stdout:
        problems.append("a reason on stderr, though the run said %r" % outcome.stdout)
    if rest:
        problems.append("stderr: %r" % rest[:400])
    expected_names = list(outcome.names_before)
    status = outcome.status
    if (status == 0 or late) and outcome.before is None:
        expected_names.append("Romfile.HEX")
    extra = sorted(set(outcome.names_after) - set(expected_names))
    missing = sorted(set(expected_names) - set(outcome.names_after))
    if missing:
        problems.append("gone from the folder: %s" % ", ".join(missing))
    if extra:
        if not leftover_allowed:
            problems.append("left in the folder: %s" % ", ".join(extra))
        elif sorted(named) != extra:
            problems.append("left in the folder: %s, named on stderr: %s" % (
                ", ".join(extra), ", ".join(named) or "none"))
    elif named:
        problems.append("stderr names %s, which is not there" % ", ".join(named))
    message_failed = message_write in [fault[:2] for fault in faults]
    if status == 0:
        if outcome.stdout != CONVERTED and not (message_failed and outcome.stdout == b""):
            problems.append("status 0 with stdout %r" % outcome.stdout)
        problems += new_listing_problems(setup, outcome.before, outcome.after,
                                         not_kept(faults))
    elif status == 1:
        if outcome.stdout not in FAILURE_MESSAGES and not BAD_FORMAT.fullmatch(outcome.stdout) \
                and not (message_failed and outcome.stdout == b""):
            problems.append("status 1 with stdout %r" % outcome.stdout)
        changed = differences(outcome.before, outcome.after)
        # Written in place, a listing whose close fails has had its new
        # bytes written and flushed: once it is closed nothing can be put
        # back, and the run says it failed (README, Messages).
        if changed and setup.kind == "in place" and \
                any(name == "close" for name, _, _ in faults):
            changed = new_listing_problems(setup, outcome.before, outcome.after)
        if changed and late:
            changed = new_listing_problems(setup, outcome.before, outcome.after)
        problems += ["the listing changed: " + text for text in changed]
    elif status == 2:
        problems.append("status 2, though every word is five hex digits")
    else:
        problems.append("status %s (stdout %r)" % (status, outcome.stdout))
    return problems


# The sweeps ------------------------------------------------------------------

@dataclass
class Case:
    group: str  # the sweep, or "targeted: " and what the case shows
    setup: Setup
    refused: bool  # whether files without a name are refused
    injections: list  # the -e inject options
    faults: list  # (call name, occurrence, errno or "SIGKILL")
    check: Callable  # (case, outcome) -> problems
    log: bool = False  # whether the run's calls are wanted
    then: Optional[Callable] = None  # (case, outcome) -> further cases

    def title(self):
        what = ", ".join("%s #%d %s" % fault for fault in self.faults) or "no fault"
        return "%s, setup %s%s: %s" % (self.group, self.setup,
                                       ", O_TMPFILE refused" if self.refused else "", what)

    def tally(self):
        """Where the closing summary counts the case."""
        if self.group.startswith("targeted"):
            return "targeted cases"
        return "%s, setup (%s)%s" % (self.group, self.setup.key,
                                     ", O_TMPFILE refused" if self.refused else "")


@dataclass
class Traced:
    """One clean run of a setup: its calls, and where in them the message
    is written."""
    setup: Setup
    refused: bool
    calls: list
    message_write: Optional[tuple] = None
    problems: list = field(default_factory=list)


def trace(setup, refused):
    outcome = run(setup, refused=refused)
    traced = Traced(setup, refused, outcome.calls)
    writes = [call for call in outcome.calls if call.name == "write" and call.args.startswith("1,")]
    if writes:
        traced.message_write = (writes[-1].name, writes[-1].occurrence)
    traced.problems = promise_problems(setup, outcome, [], traced.message_write)
    if setup.kind != "refused" and outcome.status != 0:
        traced.problems.append("the clean run did not convert (status %s)" % outcome.status)
    if refused and not any(makes_nameless_file(call) and "EOPNOTSUPP" in call.result
                           for call in outcome.calls):
        traced.problems.append("no open with O_TMPFILE was refused")
    return traced


def fault_cases(traced, group):
    cases = []
    for call in traced.calls:
        if call.name in CANNOT_FAIL:
            continue
        for errno in ERRORS.get(call.name, ["EIO"]):
            faults = [(call.name, call.occurrence, errno)]
            cases.append(Case(group, traced.setup, traced.refused,
                              [injection(call.name, call.occurrence, errno)], faults,
                              sweep_check(traced), log=True, then=removal_cases(traced)))
    return cases


def in_place_calls(calls):
    """The calls of a clean run made once the new listing is whole under
    its name: the flushes after the rename, or after the cut of a listing
    written in place, and the closes after the rename, the new file on the
    disk by then (but the message's write, which any run makes)."""
    ends = [at for at, call in enumerate(calls) if call.name in ("rename", "ftruncate")]
    if not ends:
        return []
    renamed = calls[ends[-1]].name == "rename"
    return [(call.name, call.occurrence) for call in calls[ends[-1] + 1:]
            if call.name == "fsync" or (renamed and call.name == "close")]


def must_convert(setup, call, errno):
    """Whether a run whose call `call` fails with `errno` must still
    convert: the program is made to get past that failure (an interrupted
    call made again, a flush with nothing to flush, a disk that keeps no
    permission bits, a name taken, a link refused, no files without a name,
    a folder that takes no new file beside a listing that may be written, a
    look at the terminal or the signals that is no part of the listing).
    Any other failure may fail the run, and keep the old listing."""
    if setup.kind == "refused":
        return False
    name = call.name
    if errno == "EINTR" and name in ("read", "write", "fsync", "ftruncate"):
        return True
    if name == "fsync" and errno == "EINVAL":
        return True
    if name in ("getrandom", "rt_sigprocmask", "rt_sigaction", "ioctl"):
        return True
    if name == "flistxattr" and errno == "EOPNOTSUPP":
        return True
    if name in ("fchmod", "fchown", "fsetxattr") and errno in ("EPERM", "EOPNOTSUPP"):
        return True
    if name == "linkat" and errno in ("EEXIST", "ENOENT", "EPERM"):
        return True
    if makes_nameless_file(call):
        if errno == "EOPNOTSUPP":
            return True
        return setup.kind == "replace" and errno in ("EACCES", "EROFS")
    return False


# The reasons of the program's own, where no system error says why.
OWN_REASONS = {
    b"Is Romfile.COE itself, or cannot be told apart from it", b"Is where the messages go",
    b"Changed each time it was opened", b"Is a socket, which takes no file",
    b"Another file took its name as the new listing was put in place",
    b"Has other names in a folder that others may write, and cannot be replaced",
}


def reason_problems(outcome, faults):
    """What is wrong with the reason of a run failed by one fault: its
    words are the system's own for the error injected (strerror), or one of
    the program's own, never another error's or none's ("Success")."""
    if outcome.status != 1 or len(faults) != 1:
        return []
    reason = REASON.search(LEFT_BEHIND.sub(b"", outcome.stderr))
    if reason is None:
        return []
    words = reason.group(2)
    injected = os.strerror(getattr(error_codes, faults[0][2])).encode()
    if words == injected or words in OWN_REASONS:
        return []
    return ["the reason is %r, not the injected error's %r" % (words.decode(errors="replace"),
                                                               injected.decode())]


def sweep_check(traced):
    calls = {(call.name, call.occurrence): call for call in traced.calls}

    def check(case, outcome):
        problems = promise_problems(case.setup, outcome, case.faults, traced.message_write,
                                    in_place_calls(traced.calls))
        problems += reason_problems(outcome, case.faults)
        absorbed = all(must_convert(case.setup, calls[(name, occurrence)], errno)
                       for name, occurrence, errno in case.faults if (name, occurrence) in calls)
        if absorbed and case.faults and outcome.status != 0:
            problems.append("failed (status %s) where it should have converted" % outcome.status)
        if not problems and outcome.status == 1 and len(case.faults) == 1 and \
                case.setup.kind != "refused":
            ACCEPTED.update("%s %s" % (name, errno) for name, _, errno in case.faults)
        return problems
    return check


def removal_cases(traced):
    """The cases that fail, besides the first fault, each removal of a new
    file that the run made after it: the run must then name the file it
    left."""
    def more(case, outcome):
        unlinks = [call for call in outcome.calls if call.name == "unlink"]
        found = []
        for call in unlinks:
            for errno in ERRORS["unlink"]:
                found.append(Case("fault sweep, the removal failed too", case.setup,
                                  case.refused,
                                  case.injections + [injection("unlink", call.occurrence, errno)],
                                  case.faults + [("unlink", call.occurrence, errno)],
                                  sweep_check(traced)))
        return found
    return more


def kill_cases(traced, group):
    """The run killed at each of its calls.  The listing is then the whole
    old one or the whole new one.  A new file is left only when the kill
    came after it got its name (the link of the file without a name, or the
    named file's create) and before or at the rename, which would have
    removed that name: nothing can remove a file for a killed process."""
    calls = traced.calls
    named_at = next((i for i, call in enumerate(calls)
                     if (call.name == "linkat" or creates_named_file(call)) and succeeded(call)),
                    None)
    renamed_at = next((i for i, call in enumerate(calls) if call.name == "rename"), None)
    cut_at = next((i for i, call in enumerate(calls) if call.name == "ftruncate"), None)
    written_at = next((i for i, call in enumerate(calls) if call.name == "write"), None)
    cases = []
    for at, call in enumerate(calls):
        leftover = named_at is not None and renamed_at is not None and named_at < at <= renamed_at
        # Written in place, a listing longer than the new one is cut to
        # the new length after the write and its flush: killed after the
        # write and up to the cut, it holds the new listing followed by the
        # old one's last lines.  No system call writes and cuts at once, so
        # that state cannot be avoided there.
        cut = traced.setup.kind == "in place" and None not in (cut_at, written_at) and \
            written_at < at <= cut_at
        cases.append(Case(group, traced.setup, traced.refused,
                          [injection(call.name, call.occurrence, kill=True)],
                          [(call.name, call.occurrence, "SIGKILL")],
                          kill_check(leftover, cut)))
    return cases


def kill_check(leftover_allowed, cut):
    def check(case, outcome):
        problems = []
        if outcome.timed_out:
            return ["the run did not end within 60 s"]
        if outcome.status != -signal.SIGKILL:
            problems.append("status %s: the run was not killed" % outcome.status)
        if outcome.input_after != outcome.input_before:
            problems.append("Romfile.COE changed")
        before, after = outcome.before, outcome.after
        if after != before:
            # Only the new listing may stand in its place: whole, with all
            # that the old one had.
            found = new_listing_problems(case.setup, before, after)
            if cut and isinstance(after, (FileState, LinkState)):
                data = after.file.bytes if isinstance(after, LinkState) else after.bytes
                if data == NEW + OLD[len(NEW):]:
                    found = [text for text in found if not text.startswith("it holds")]
                    NOTES.add("killed between the write and the cut, a listing written in "
                              "place held the new listing followed by the old one's last "
                              "lines (no system call writes and cuts at once)")
            problems += ["the listing is neither the old one nor the new one: " + text
                         for text in found]
        names_after = set(outcome.names_after)
        expected = set(outcome.names_before) | ({"Romfile.HEX"} if after is not None else set())
        extra = sorted(names_after - expected)
        left = [name for name in extra if NEW_NAME.fullmatch(name)]
        if extra and (not leftover_allowed or left != extra or len(left) > 1):
            problems.append("left in the folder: %s" % ", ".join(extra))
        if expected - names_after:
            problems.append("gone from the folder: %s" % ", ".join(sorted(expected - names_after)))
        return problems
    return check


# The targeted cases ------------------------------------------------------------

def named_creates(outcome):
    return [call for call in outcome.calls if creates_named_file(call)]


def check_named_create(case, outcome):
    creates = named_creates(outcome)
    if not creates:
        return ["no named new file was made"]
    problems = []
    flags = creates[0].args.split(", ")
    if "O_CREAT" not in flags[2].split("|") or "O_EXCL" not in flags[2].split("|"):
        problems.append("the named new file is opened %s" % flags[2])
    if flags[3:] != ["0600"]:
        problems.append("the named new file is made with mode %s, not 0600" % ", ".join(flags[3:]))
    if not NEW_NAME.fullmatch(flags[1].strip('"')):
        problems.append("the named new file is called %s" % flags[1])
    return problems


def check_second_name(name, test):
    def check(case, outcome):
        tried = [call.args.split(", ")[1 if name == "openat" else 3].strip('"')
                 for call in outcome.calls if call.name == name and test(call)]
        if len(tried) < 2:
            return ["%s was not tried again after EEXIST (tried %s)" % (name, tried)]
        if tried[0] == tried[1]:
            return ["the second name tried, %s, is the first" % tried[1]]
        return []
    return check


def expect(stdout, status):
    def check(case, outcome):
        if (outcome.stdout, outcome.status) != (stdout, status):
            return ["gave %r, status %s; expected %r, status %d" % (
                outcome.stdout, outcome.status, stdout, status)]
        return []
    return check


def expect_new_listing(case, outcome):
    """The new listing under the name, whole."""
    held = outcome.after.bytes if isinstance(outcome.after, FileState) else None
    return [] if held == NEW else ["the listing is not the new one: %s" % (
        "none" if held is None else describe(held))]


def expect_reason(words):
    def check(case, outcome):
        reason = REASON.search(outcome.stderr)
        found = reason.group(2) if reason else None
        return [] if found == words else ["the reason is %r, not %r" % (found, words)]
    return check


def expect_old_listing(case, outcome):
    """The listing exactly as it was before the run."""
    found = differences(outcome.before, outcome.after)
    return ["the old listing was not put back: " + text for text in found]


def expect_left_behind(case, outcome):
    named = LEFT_BEHIND.findall(outcome.stderr)
    if len(named) != 1:
        return ["stderr names %d files: %r" % (len(named), outcome.stderr)]
    path = named[0].decode()
    if path not in outcome.names_after:
        return ["stderr names %s, which is not there" % path]
    return []


def check_linked_by_proc(case, outcome):
    """The nameless file, refused its link by descriptor, is linked by its
    place in /proc: that very descriptor, the link followed, and no named
    file made instead."""
    links = [call for call in outcome.calls if call.name == "linkat"
             and "/proc/self/fd/" in call.args and succeeded(call)]
    if not links:
        return ["no link by /proc/self/fd"]
    if "AT_SYMLINK_FOLLOW" not in links[0].args:
        return ["the link by /proc is made without AT_SYMLINK_FOLLOW: %s" % links[0].args]
    made = [call for call in outcome.calls if makes_nameless_file(call) and succeeded(call)]
    number = re.search(r'"/proc/self/fd/(\d+)"', links[0].args).group(1)
    if not made or made[-1].result.split()[0] != number:
        return ["the link by /proc names descriptor %s, not the new file's" % number]
    if named_creates(outcome):
        return ["a named file was made, though /proc could link the nameless one"]
    return []


def check_written_in_place(case, outcome):
    """The listing was written in place: the same file, no new one made."""
    if outcome.after is None or outcome.before is None or outcome.after.ino != outcome.before.ino:
        return ["the listing is another file, not the old one written in place"]
    return []


def check_cut_in_one_flush(case, outcome):
    """Written in place over a longer old listing, kept whole: the new
    words and the cut reach the disk in one flush after both, with none
    between them, so that no power cut leaves the new words over the old
    listing's tail."""
    order = [call.name for call in outcome.calls if call.name in ("write", "fsync", "ftruncate")
             and not call.args.startswith(("1,", "2,"))]
    if order != ["write", "ftruncate", "fsync"]:
        return ["not one write, the cut and one flush: %s" % order]
    return []


def check_folder_flushed(case, outcome):
    """The folder, opened before the rename, is flushed after it, so that
    the listing's new name is on the disk when the run says converted."""
    calls = outcome.calls
    renamed = next((at for at, call in enumerate(calls) if call.name == "rename"), None)
    if renamed is None:
        return ["no rename"]
    opened = [call.result.split()[0] for call in calls[:renamed]
              if call.name == "openat" and call.args.split(", ")[1] == '"."'
              and "O_DIRECTORY" in call.args and "O_TMPFILE" not in call.args]
    flushed = [call for call in calls[renamed + 1:]
               if call.name == "fsync" and opened and call.args == opened[-1]]
    return [] if flushed else ["the folder is not flushed after the rename"]


# Each: what it shows, the setup, whether O_TMPFILE is refused, the faults
# (call, which of its occurrences, errno), and what the run must do besides
# keeping the promise.
TARGETED = [
    ("the named new file is made O_CREAT|O_EXCL, mode 0600", "a", True, [],
     [expect(CONVERTED, 0), check_named_create]),
    ("the named new file in place of an old listing is made O_CREAT|O_EXCL, mode 0600", "b",
     True, [], [expect(CONVERTED, 0), check_named_create]),
    ("a name taken at the named create: another name is tried", "a", True,
     [("openat", creates_named_file, "EEXIST")],
     [expect(CONVERTED, 0), check_second_name("openat", creates_named_file)]),
    ("a name taken at the link: another name is tried", "b", False,
     [("linkat", lambda call: True, "EEXIST")],
     [expect(CONVERTED, 0), check_second_name("linkat", lambda call: True)]),
    ("a failed flush to the disk", "b", False, [("fsync", lambda call: True, "EIO")],
     [expect(WRITE_FAILED, 1)]),
    ("a failed rename", "b", False, [("rename", lambda call: True, "EIO")],
     [expect(WRITE_FAILED, 1)]),
    ("a failed change of the permission bits", "a", True,
     [("fchmod", lambda call: True, "EIO")], [expect(WRITE_FAILED, 1)]),
    ("a failed cut of the listing written in place: the old bytes put back", "d", False,
     [("ftruncate", lambda call: True, "EIO")], [expect(WRITE_FAILED, 1)]),
    ("the folder flushed after the rename, over an old listing", "b", False, [],
     [expect(CONVERTED, 0), check_folder_flushed]),
    ("the folder flushed after the rename, a named new file", "a", True, [],
     [expect(CONVERTED, 0), check_folder_flushed]),
    ("a link of the nameless file refused (no /proc, a kernel that lets only root link it): "
     "a named file instead", "b", False, [("linkat", "every", "ENOENT")],
     [expect(CONVERTED, 0), check_named_create, check_folder_flushed]),
] + [
    ("a link of the nameless file refused by %s: a named file instead" % refusal, "b", False,
     [("linkat", "every", refusal)], [expect(CONVERTED, 0), check_named_create])
    for refusal in ("EPERM", "EACCES", "EOPNOTSUPP", "ENOSYS")
] + [
    ("written in place over a longer listing: the words and the cut in one flush", "d",
     False, [], [expect(CONVERTED, 0), check_cut_in_one_flush]),
    ("the link by descriptor refused, /proc there: linked by /proc", "b", False,
     [("linkat", lambda call: True, "ENOENT")],
     [expect(CONVERTED, 0), check_linked_by_proc, check_folder_flushed]),
    ("O_TMPFILE taken for a plain open of the folder (EISDIR, older kernels): a named file",
     "b", False, [("openat", makes_nameless_file, "EISDIR")],
     [expect(CONVERTED, 0), check_named_create]),
    ("an interrupted flush (EINTR) is made again", "b", False,
     [("fsync", lambda call: True, "EINTR")], [expect(CONVERTED, 0)]),
    ("a flush that has nothing to flush (EINVAL) is no failure", "b", False,
     [("fsync", lambda call: True, "EINVAL")], [expect(CONVERTED, 0)]),
    ("no new file on a read-only folder (EROFS), the listing writable: written in place", "b",
     False, [("openat", makes_nameless_file, "EROFS")],
     [expect(CONVERTED, 0), check_written_in_place]),
    ("no new file by permission (EACCES), the listing writable: written in place", "b",
     False, [("openat", makes_nameless_file, "EACCES")],
     [expect(CONVERTED, 0), check_written_in_place]),
    ("no new file by permission (EPERM), the listing writable: written in place", "b",
     True, [("openat", creates_named_file, "EPERM")],
     [expect(CONVERTED, 0), check_written_in_place]),
    ("no new file for another reason (ENOSPC): failed, not written in place", "b",
     False, [("openat", makes_nameless_file, "ENOSPC")], [expect(WRITE_FAILED, 1)]),
    ("a failed look at standard output, the listing written in place: refused", "c", False,
     [("newfstatat", lambda call: call.args.startswith("1,"), "EIO")],
     [expect(OUTPUT_OPEN, 1)]),
    ("a failed look at standard error, the listing written in place: refused", "c", False,
     [("newfstatat", lambda call: call.args.startswith("2,"), "EIO")],
     [expect(OUTPUT_OPEN, 1)]),
    ("a failed flush of the folder after the rename: said, the new listing in place", "b",
     False, [("fsync", "last", "EIO")],
     [expect(WRITE_FAILED, 1), expect_new_listing,
      expect_reason(os.strerror(error_codes.EIO).encode())]),
    ("a failed flush after the cut in place, the old listing kept whole: put back", "d",
     False, [("fsync", lambda call: True, "EIO")],
     [expect(WRITE_FAILED, 1), expect_old_listing]),
    ("a failed cut in place, the old listing kept whole: put back", "d",
     False, [("ftruncate", lambda call: True, "EIO")],
     [expect(WRITE_FAILED, 1), expect_old_listing]),
    ("a failed rename and a failed removal: the linked new file named", "b", False,
     [("rename", lambda call: True, "EIO"), ("unlink", None, "EIO")],
     [expect(WRITE_FAILED, 1), expect_left_behind]),
    ("a failed rename and a failed removal: the named new file named", "a", True,
     [("rename", lambda call: True, "EIO"), ("unlink", None, "EIO")],
     [expect(WRITE_FAILED, 1), expect_left_behind]),
]


def targeted_cases(traces):
    """The cases of TARGETED, each fault put on the occurrence that its
    test picks in the setup's clean run; and how many of them cannot run
    here (where files without a name cannot be refused)."""
    cases, skipped = [], 0
    for title, key, refused, faults, checks in TARGETED:
        traced = traces.get((key, refused))
        if traced is None:
            skipped += 1
            continue
        injections, named, missing = [], [], []
        for name, test, errno in faults:
            if test == "every":  # every occurrence of the call
                injections.append("inject=%s:error=%s" % (name, errno))
                named.append((name, 0, errno))
                continue
            if test == "last":  # the last occurrence in the clean run
                test = (lambda last: lambda call: call == last)(
                    next((call for call in reversed(traced.calls) if call.name == name), None))
            # None: a call that only the failure makes, such as the removal
            # of the new file; its first.
            call = first_call(traced.calls, name, test) if test else Call(name, 1, "", "")
            if call is None:
                missing.append(name)
                continue
            injections.append(injection(name, call.occurrence, errno))
            named.append((name, call.occurrence, errno))

        def check(case, outcome, checks=checks, traced=traced, missing=missing):
            if missing:
                return ["the clean run makes no %s call to fail" % " or ".join(missing)]
            problems = promise_problems(case.setup, outcome, case.faults, traced.message_write,
                                        in_place_calls(traced.calls))
            for extra in checks:
                problems += extra(case, outcome)
            return problems

        cases.append(Case("targeted: " + title, SETUP[key], refused, injections, named, check,
                          log=True))
    return cases, skipped


# The whole sweep ---------------------------------------------------------------

def run_case(case):
    outcome = run(case.setup, case.injections, case.refused, log=case.log)
    problems = case.check(case, outcome)
    more = case.then(case, outcome) if case.then else []
    return case, problems, more


def run_all(cases, counts, tallies):
    """Runs `cases`, and the cases they lead to, in parallel; prints each
    failure, and counts passes and failures in `counts` and, for the
    summary, in `tallies`."""
    workers = os.cpu_count() or 1
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        pending = {pool.submit(run_case, case) for case in cases}
        while pending:
            done, pending = concurrent.futures.wait(
                pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                case, problems, more = future.result()
                pending |= {pool.submit(run_case, further) for further in more}
                tally = tallies.setdefault(case.tally(), [0, 0])
                if problems:
                    counts["failed"] += 1
                    tally[1] += 1
                    print("FAILED %s\n  %s\n  reproduce %s" % (
                        case.title(), "\n  ".join(problems),
                        reproduce(case.setup, case.injections, case.refused)), flush=True)
                else:
                    counts["passed"] += 1
                    tally[0] += 1


def native_program_problem():
    """Why the sweep cannot trace the program: None when it is a native
    Linux program of this machine, run by itself."""
    command = Path(shutil.which(PROGRAM[0]))
    files = [command] + [Path(arg) for arg in PROGRAM[1:] if Path(arg).is_file()]
    if files[-1].read_bytes()[:4] == b"\0asm" or os.environ.get("ROMCONV_TEST_WASI"):
        return "%s is a WebAssembly module: the calls traced would be its runner's" % (
            files[-1].name)
    if len(files) > 1:
        return ("the command runs %s through %s: strace would fail that program's calls, not "
                "the program's" % (files[-1].name, command.name))
    head = command.read_bytes()[:64]
    if head[:4] != b"\x7fELF":
        return "%s is not an ELF program (a script, or a program of another system)" % (
            command.name)
    machines = {"x86_64": (2, 62), "aarch64": (2, 183), "i686": (1, 3), "armv7l": (1, 40),
                "riscv64": (2, 243), "ppc64le": (2, 21), "s390x": (2, 22)}
    wide, machine = head[4], struct.unpack_from("<H" if head[5] == 1 else ">H", head, 18)[0]
    if machines.get(platform.machine()) != (wide, machine):
        return "%s is a program for another machine than this one (%s)" % (
            command.name, platform.machine())
    return None


def usage_error(text):
    print("fault_sweep.py: %s" % text, file=sys.stderr)
    sys.exit(2)


def main():
    global PROGRAM
    args = sys.argv[1:]
    if args and args[0] == REFUSER:
        exec_refusing_o_tmpfile(args[1:])
    if args[:1] in (["--help"], ["-h"]):
        print(__doc__)
        return 0
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    PROGRAM = [os.path.abspath(word) if os.sep in word and not os.path.isabs(word)
               and os.path.exists(word) else word for word in args]
    found = shutil.which(PROGRAM[0])
    if found is None:
        if os.path.exists(PROGRAM[0]) or (os.sep not in PROGRAM[0]):
            usage_error("%s cannot be run: %s" % (
                PROGRAM[0], "not an executable file" if os.path.exists(PROGRAM[0])
                else "no such program on PATH"))
        usage_error("%s does not exist" % PROGRAM[0])

    counts = {"passed": 0, "failed": 0, "skipped": 0}

    def closing(status=None):
        skipped = ", %d skipped" % counts["skipped"] if counts["skipped"] else ""
        print("%d passed, %d failed%s" % (counts["passed"], counts["failed"], skipped))
        if status is not None:
            return status
        if counts["failed"]:
            return 1
        return SKIPPED if counts["passed"] == 0 else 0

    reason = native_program_problem()
    if reason is None and shutil.which("strace") is None:
        reason = "not installed: strace"
        if os.environ.get("CI"):
            print("%s: a failure, as CI is set (CI installs every tool the sweep needs)" % reason)
            counts["failed"] += 1
            return closing()
    if reason is None:
        probe = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "true"],
                               capture_output=True, timeout=60)
        if probe.returncode != 0:
            reason = "strace cannot trace here: %s" % probe.stderr.decode(errors="replace").strip()
    if reason is not None:
        print("skipped: %s" % reason)
        counts["skipped"] += 1
        return closing()

    # The clean runs, each setup with its files without a name and, where
    # it makes one, with them refused.
    refusing = refusing_filter() is not None
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        plain = dict(zip(SETUPS, pool.map(lambda setup: trace(setup, False), SETUPS)))
        makes_nameless = [setup for setup in SETUPS
                          if any(makes_nameless_file(call) for call in plain[setup].calls)]
        refused = dict(zip(makes_nameless, pool.map(lambda setup: trace(setup, True),
                                                     makes_nameless) if refusing else []))
    if not refusing and makes_nameless:
        print("skipped: the sweeps with O_TMPFILE refused: no seccomp filter for %s here" %
              platform.machine())
        counts["skipped"] += 1
    traces = {}
    for traced in list(plain.values()) + list(refused.values()):
        traces[(traced.setup.key, traced.refused)] = traced
        if traced.problems:
            counts["failed"] += 1
            print("FAILED the clean run, setup %s%s:\n  %s" % (
                traced.setup, ", O_TMPFILE refused" if traced.refused else "",
                "\n  ".join(traced.problems)))
        else:
            counts["passed"] += 1

    cases = []
    for traced in traces.values():
        cases += fault_cases(traced, "fault sweep")
        if traced.setup.kind != "refused":
            cases += kill_cases(traced, "kill sweep")
    targeted, skipped = targeted_cases(traces)
    cases += targeted
    counts["skipped"] += skipped
    tallies = {}
    run_all(cases, counts, tallies)
    for tally in sorted(tallies):
        print("%s: %d passed, %d failed" % (tally, *tallies[tally]))
    for note in sorted(NOTES):
        print("note: %s" % note)
    if ACCEPTED:
        print("failed runs accepted, for these calls failed so: %s" % ", ".join(sorted(ACCEPTED)))
    return closing()


if __name__ == "__main__":
    sys.exit(main())
