"""The listing in a folder that others may write: nobody else's link or
pipe sends it elsewhere, and a swap under the run is never written
through."""

import ctypes
import errno
import itertools
import os
import platform
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

from . import harness
from .harness import CONVERTED, GOOD, OLD_LISTING, OUTPUT_OPEN, listing

# Throwaway users and their group, by number alone: the runner, another
# member of the group, and the group they share.
RUNNER = 61001
MEMBER = 61002
TEAM = 61000
SECRET = ("user.secret", b"the runner's own")


class SharedFolders(unittest.TestCase):
    """In a folder that others may write (group-writable and set-group-ID,
    or sticky and world-writable), the run writes through a symbolic link,
    or into a pipe, only when it is the runner's own or the folder owner's;
    another's it refuses at once, with the output-open message, leaving
    everything as it was."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("not root: no other users to share a folder with")
        if harness.WINE is not None:
            self.skipTest("a Windows build: Wine makes its files as the one user it runs as")
        if harness.webassembly() is not None:
            self.skipTest(harness.webassembly())
        if shutil.which("setpriv") is None:
            harness.skip_for_missing_tool(self, "not installed: setpriv (apt-get install "
                                                "util-linux)")
        self.tmp = tempfile.TemporaryDirectory(prefix="romconv-shared-")
        self.addCleanup(self.tmp.cleanup)
        root = Path(self.tmp.name)
        root.chmod(0o755)
        # A file of the runner's, elsewhere, that others' links lead to.
        home = root / "home"
        home.mkdir()
        os.chown(home, RUNNER, RUNNER)
        self.mine = home / "mine.hex"
        self.mine.write_bytes(OLD_LISTING)
        os.chown(self.mine, RUNNER, RUNNER)
        try:
            os.setxattr(self.mine, *SECRET)
            self.attributes = True
        except OSError:
            self.attributes = False
        self.root = root

    def folder(self, name, mode, group=TEAM):
        """A folder owned by root, of `group`, with `mode`, holding the
        runner's Romfile.COE, for the runner alone to read."""
        path = self.root / name
        path.mkdir()
        os.chown(path, 0, group)
        path.chmod(mode)
        (path / "Romfile.COE").write_bytes(GOOD)
        os.chown(path / "Romfile.COE", RUNNER, RUNNER)
        (path / "Romfile.COE").chmod(0o600)
        return path

    def run_as_runner(self, folder, timeout=30):
        """Runs the program as the runner, a member of the group; returns
        (stdout, stderr without the reason of a failure, status), and the
        reason's words in self.reason."""
        command = ["setpriv", "--reuid=%d" % RUNNER, "--regid=%d" % RUNNER,
                   "--groups=%d" % TEAM] + harness.PROGRAM
        try:
            done = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("the run did not end within %d s" % timeout)
        stderr, self.reason = harness.split_reason(self, done.stdout, done.stderr)
        return done.stdout, stderr, done.returncode

    def link(self, folder, owner):
        """Romfile.HEX in `folder`: a symbolic link to the runner's file
        elsewhere, made by `owner`."""
        link = folder / "Romfile.HEX"
        link.symlink_to(self.mine)
        os.chown(link, owner, TEAM, follow_symlinks=False)
        return link

    def test_another_members_link_refused(self):
        for name, mode in (("group-writable, set-group-ID", 0o2775),
                           ("sticky, world-writable", 0o1777)):
            with self.subTest(name):
                folder = self.folder(name.split(",")[0], mode)
                self.link(folder, MEMBER)
                self.assertEqual(self.run_as_runner(folder), (OUTPUT_OPEN, b"", 1))
                self.assertEqual(self.reason, os.strerror(errno.EACCES).encode())
                self.assertEqual(self.mine.read_bytes(), OLD_LISTING)
                self.assertEqual(os.readlink(folder / "Romfile.HEX"), str(self.mine))
                self.assertEqual(sorted(os.listdir(folder)), ["Romfile.COE", "Romfile.HEX"])

    def test_own_and_the_folder_owners_links_written_through(self):
        for name, owner in (("the runner's", RUNNER), ("the folder owner's", 0)):
            with self.subTest(name):
                folder = self.folder("by " + name.split()[1].rstrip("'s"), 0o2775)
                self.mine.write_bytes(OLD_LISTING)
                self.link(folder, owner)
                self.assertEqual(self.run_as_runner(folder), (CONVERTED, b"", 0))
                self.assertEqual(self.mine.read_bytes(), listing())
                self.assertTrue((folder / "Romfile.HEX").is_symlink())
                self.assertEqual(sorted(os.listdir(folder)), ["Romfile.COE", "Romfile.HEX"])

    def test_another_users_pipe_refused_at_once(self):
        # In a sticky world-writable folder another user's FIFO stands as
        # Romfile.HEX: with nobody reading, the run does not wait for a
        # reader; with the FIFO's owner reading, the reader gets nothing.
        for reader in (False, True):
            with self.subTest(reader=reader):
                folder = self.folder("sticky-%s" % reader, 0o1777, group=0)
                fifo = folder / "Romfile.HEX"
                os.mkfifo(fifo)
                os.chown(fifo, MEMBER, MEMBER)
                fifo.chmod(0o666)
                reading = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if reader else None
                try:
                    said = self.run_as_runner(folder)
                    got = os.read(reading, 65536) if reader else b""
                except BlockingIOError:
                    got = b""
                finally:
                    if reading is not None:
                        os.close(reading)
                self.assertEqual(said, (OUTPUT_OPEN, b"", 1))
                self.assertEqual(self.reason, os.strerror(errno.EACCES).encode())
                self.assertEqual(got, b"")
                self.assertEqual(sorted(os.listdir(folder)), ["Romfile.COE", "Romfile.HEX"])

    def test_own_pipe_written(self):
        # The runner's own FIFO in the same folder gets the listing.
        folder = self.folder("sticky", 0o1777, group=0)
        fifo = folder / "Romfile.HEX"
        os.mkfifo(fifo)
        os.chown(fifo, RUNNER, RUNNER)
        got = []
        reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
        reader.start()
        said = self.run_as_runner(folder)
        reader.join(timeout=30)
        self.assertEqual(said, (CONVERTED, b"", 0))
        self.assertEqual(got, [listing()])

    def test_swapped_under_the_run(self):
        # Another member swaps Romfile.HEX, as fast as it can, between a
        # listing of the runner's and a link of the member's to the
        # runner's file elsewhere.  Every run converts or refuses; none
        # writes through the link, and no new listing takes the attributes
        # of the file the link leads to.
        folder = self.folder("swapped", 0o2775)
        stop = threading.Event()

        def swap():
            while not stop.is_set():
                planted = folder / "planted.tmp"
                planted.write_bytes(OLD_LISTING)
                os.chown(planted, RUNNER, TEAM)
                os.replace(planted, folder / "Romfile.HEX")
                planted.symlink_to(self.mine)
                os.chown(planted, MEMBER, TEAM, follow_symlinks=False)
                os.replace(planted, folder / "Romfile.HEX")

        swapper = threading.Thread(target=swap)
        swapper.start()
        said = []
        attributes = []
        try:
            for _ in range(100):
                said.append(self.run_as_runner(folder))
                try:
                    attributes.append(os.getxattr(folder / "Romfile.HEX", SECRET[0],
                                                  follow_symlinks=False))
                except OSError:
                    pass
        finally:
            stop.set()
            swapper.join()
        self.assertEqual(self.mine.read_bytes(), OLD_LISTING)
        self.assertEqual(set(said) - {(CONVERTED, b"", 0), (OUTPUT_OPEN, b"", 1)}, set())
        if self.attributes:
            self.assertEqual(attributes, [])
        leftovers = [name for name in os.listdir(folder) if name.startswith("Romfile.HEX.")]
        self.assertEqual(leftovers, [])


# A seccomp filter that refuses linkat with AT_EMPTY_PATH (ENOENT), as a
# kernel before 6.10 refuses an ordinary user the link of a file by its
# descriptor alone: machine -> (AUDIT_ARCH_*, linkat's number).
LINKAT = {"x86_64": (0xC000003E, 265), "aarch64": (0xC00000B7, 37)}
AT_EMPTY_PATH = 0x1000
ENOENT = 2


def link_refusing_filter():
    if platform.machine() not in LINKAT or sys.byteorder != "little":
        return None
    arch, linkat = LINKAT[platform.machine()]

    def ins(code, k, jt=0, jf=0):
        return struct.pack("=HBBI", code, jt, jf, k)

    load, equal, bit_set, ret = 0x20, 0x15, 0x45, 0x06
    allow, refuse = 0x7FFF0000, 0x00050000 | ENOENT
    return b"".join([
        ins(load, 4), ins(equal, arch, 0, 4),       # another ABI: allow
        ins(load, 0), ins(equal, linkat, 0, 2),
        ins(load, 16 + 8 * 4),                      # linkat's flags
        ins(bit_set, AT_EMPTY_PATH, 1, 0),
        ins(ret, allow), ins(ret, refuse)])


def without_proc_fds(empty, program, user, other):
    """What the run's process does before it becomes the program: in a mount
    namespace of its own, an empty folder over its /proc/self/fd (unless
    `empty` is None); the link by descriptor refused; the descriptors 3 to
    12 the open file `other`, so that the program's own are 13 and up;
    then `user` (root stays root), with no other groups."""
    def prepare():
        for number in range(3, 13):
            if number != other:
                os.dup2(other, number)
        libc = ctypes.CDLL(None, use_errno=True)
        clone_newns, ms_bind, ms_rec, ms_private = 0x20000, 0x1000, 0x4000, 1 << 18

        def check(result, what):
            if result != 0:
                raise OSError(ctypes.get_errno(), what)

        if empty is not None:
            check(libc.unshare(clone_newns), "unshare")
            check(libc.mount(b"none", b"/", None, ms_rec | ms_private, None),
                  "mount --make-private")
            check(libc.mount(bytes(empty), b"/proc/self/fd", None, ms_bind, None),
                  "mount --bind")

        class sock_fprog(ctypes.Structure):
            _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]

        fprog = sock_fprog(len(program) // 8, program)
        check(libc.prctl(38, 1, 0, 0, 0), "PR_SET_NO_NEW_PRIVS")
        check(libc.prctl(22, 2, ctypes.byref(fprog)), "PR_SET_SECCOMP")
        if user != 0:
            os.setgroups([])
            os.setgid(user)
            os.setuid(user)
    return prepare


class NoProc(unittest.TestCase):
    """Where the system will not link a file without a name to its name by
    its descriptor (a kernel before 6.10, for an ordinary user), the run
    links it by /proc/self/fd, by that very descriptor, and where there is
    no /proc/self/fd either it makes a named new file instead: it converts
    either way, as root or not.  Here the link by descriptor is refused by
    a seccomp filter, and /proc/self/fd hidden in a mount namespace of the
    run's own."""

    def test_converts_without_proc(self):
        if os.geteuid() != 0:
            self.skipTest("not root: only root may hide /proc/self/fd in a mount namespace")
        if harness.WINE is not None:
            self.skipTest("a Windows build: Wine links no files without a name")
        if harness.webassembly() is not None:
            self.skipTest(harness.webassembly())
        program = link_refusing_filter()
        if program is None:
            self.skipTest("no seccomp filter for %s here" % platform.machine())
        # Each run: with or without an old listing, as root or not, with or
        # without /proc/self/fd to link by; the run is handed ten open
        # files and its standard output is a file, so that a link by the
        # wrong descriptor would put another file in the listing's place.
        for old, user, proc in itertools.product((False, True), (RUNNER, 0), (False, True)):
            with self.subTest(old_listing=old, root=user == 0, proc=proc), \
                    harness.Folder(self) as folder:
                empty = None
                if not proc:
                    empty = folder.path.parent / (folder.path.name + ".empty")
                    empty.mkdir()
                    self.addCleanup(empty.rmdir)
                folder.input.write_bytes(GOOD)
                if old:
                    folder.put_old_listing()
                    os.chown(folder.output, user, user)
                os.chown(folder.path, user, user)
                folder.path.chmod(0o755)
                other = folder.path.parent / (folder.path.name + ".other")
                other.write_bytes(b"another file\r\n")
                self.addCleanup(other.unlink)
                inherited = os.open(other, os.O_RDONLY)
                try:
                    # Files with a name, that a wrong link could give another.
                    said_path = folder.path.parent / (folder.path.name + ".stdout")
                    self.addCleanup(said_path.unlink)
                    with open(said_path, "w+b") as said, tempfile.TemporaryFile() as errors:
                        done = subprocess.run(
                            harness.PROGRAM, cwd=folder.path, stdin=subprocess.DEVNULL,
                            stdout=said, stderr=errors, timeout=120, close_fds=False,
                            preexec_fn=without_proc_fds(empty, program, user, inherited))
                        said.seek(0)
                        errors.seek(0)
                        got = (said.read(), errors.read(), done.returncode)
                finally:
                    os.close(inherited)
                self.assertEqual(got, (CONVERTED, b"", 0))
                self.assertEqual(folder.listing(), listing())
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])
                st = folder.output.stat()
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid),
                                 (0o640 if old else 0o666 & ~current_umask(), user))


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
