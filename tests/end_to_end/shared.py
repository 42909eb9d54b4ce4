"""The listing in a folder that others may write: nobody else's link or
pipe sends it elsewhere, and a swap under the run is never written
through."""

import ctypes
import errno
import itertools
import os
import platform
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

from . import harness
from .harness import (CONVERTED, GOOD, INPUT_OPEN, OLD_LISTING, OUTPUT_OPEN, WRITE_FAILED,
                      listing, traced_command)
from .replaced import has_new_name, run_held

# Throwaway users and their group, by number alone: the runner, another
# member of the group, and the group they share.
RUNNER = 61001
MEMBER = 61002
TEAM = 61000
SECRET = ("user.secret", b"the runner's own")
DENIED = os.strerror(errno.EACCES).encode()
TAKEN_OVER = b"Another file took its name as the new listing was put in place"
NAMES_NOT_YOURS = b"Has other names in a folder that others may write, and cannot be replaced"
RENAME_EXCHANGE = 2
AT_FDCWD = -100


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

    def run_as_runner(self, folder, timeout=30, user=RUNNER):
        """Runs the program as the runner, a member of the group (or as
        root, `user` 0); returns (stdout, stderr without the reason of a
        failure, status), and the reason's words in self.reason."""
        try:
            done = subprocess.run(self.runner_command(user), cwd=folder, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("the run did not end within %d s" % timeout)
        stderr, self.reason = harness.split_reason(self, done.stdout, done.stderr)
        return done.stdout, stderr, done.returncode

    @staticmethod
    def runner_command(user=RUNNER):
        """The program as `user` runs it: the runner, a member of the group,
        through setpriv, or root (0) as it is."""
        if user == 0:
            return harness.PROGRAM
        return ["setpriv", "--reuid=%d" % user, "--regid=%d" % user,
                "--groups=%d" % TEAM] + harness.reachable_program()

    @staticmethod
    def members_fifo(path):
        """A FIFO at `path` of the other member's, that anyone may open."""
        os.mkfifo(path)
        os.chown(path, MEMBER, MEMBER)
        path.chmod(0o666)

    @staticmethod
    def read_what_came(reading):
        """What has come into the FIFO open without waiting as `reading`
        (None: nobody reads it, and nothing came)."""
        if reading is None:
            return b""
        try:
            return os.read(reading, 65536)
        except BlockingIOError:
            return b""

    def link(self, folder, owner):
        """Romfile.HEX in `folder`: a symbolic link to the runner's file
        elsewhere, made by `owner`."""
        link = folder / "Romfile.HEX"
        link.symlink_to(self.mine)
        os.chown(link, owner, TEAM, follow_symlinks=False)
        return link

    def test_another_members_link_refused(self):
        for name, mode in (("group-writable, set-group-ID", 0o2775),
                           ("sticky, world-writable", 0o1777),
                           ("world-writable, its group may not", 0o757)):
            with self.subTest(name):
                folder = self.folder(name.split(",")[0], mode)
                self.link(folder, MEMBER)
                self.assertEqual(self.run_as_runner(folder), (OUTPUT_OPEN, b"", 1))
                self.assertEqual(self.reason, os.strerror(errno.EACCES).encode())
                self.assertEqual(self.mine.read_bytes(), OLD_LISTING)
                self.assertEqual(os.readlink(folder / "Romfile.HEX"), str(self.mine))
                self.assertEqual(sorted(os.listdir(folder)), ["Romfile.COE", "Romfile.HEX"])

    def test_link_refused_where_the_folder_cannot_be_looked_at(self):
        # The other member's link in a folder they share, and the run's look
        # at the folder, to see whether others may write it, fails: a folder
        # the run cannot look at may be such a folder, and the link is not
        # followed.  The run fails on the listing, with the look's error.
        strace = traced_command(self)

        def prepare(folder):
            folder.input.write_bytes(GOOD)
            (folder.path / "rom.hex").write_bytes(OLD_LISTING)
            folder.output.symlink_to("rom.hex")

        look = next((call for call in harness.traced_calls(self, prepare)
                     if call[0] == "newfstatat" and call[2].startswith('AT_FDCWD, "."')), None)
        self.assertIsNotNone(look, "no look at the folder the link stands in")
        folder = self.folder("unseen", 0o2775)
        self.link(folder, MEMBER)
        done = subprocess.run(strace + ["-e", "inject=newfstatat:error=EIO:when=%d" % look[1]] +
                              harness.PROGRAM, cwd=folder, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60, env=harness.traced_environment())
        stderr, reason = harness.split_reason(self, done.stdout, done.stderr)
        self.assertEqual((done.stdout, stderr, done.returncode), (OUTPUT_OPEN, b"", 1))
        self.assertEqual(reason, os.strerror(errno.EIO).encode())
        self.assertEqual(self.mine.read_bytes(), OLD_LISTING)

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
                self.members_fifo(fifo)
                reading = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if reader else None
                try:
                    said = self.run_as_runner(folder)
                    got = self.read_what_came(reading)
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

    def test_pipe_swapped_in_while_the_run_waits(self):
        # Romfile.HEX is the runner's own FIFO, in a folder its group may
        # write, and nobody reads it: the run waits for a reader.  While it
        # waits, the other member renames a FIFO of their own over the
        # name, read by the member or by nobody.  The run never waits on
        # the member's FIFO nor writes into it: it looks again, and refuses
        # it as another's, at once.
        for reader in (False, True):
            with self.subTest(reader=reader):
                folder = self.folder("waits-%s" % reader, 0o2775)
                fifo = folder / "Romfile.HEX"
                os.mkfifo(fifo)
                os.chown(fifo, RUNNER, RUNNER)
                theirs = folder / "theirs.fifo"
                self.members_fifo(theirs)
                run = subprocess.Popen(self.runner_command(), cwd=folder,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
                reading = None
                try:
                    self.wait_until_it_sleeps(run)
                    if reader:
                        reading = os.open(theirs, os.O_RDONLY | os.O_NONBLOCK)
                    os.replace(theirs, fifo)
                    try:
                        stdout, stderr = run.communicate(timeout=10)
                    except subprocess.TimeoutExpired:
                        self.fail("the run still waits on the FIFO renamed over its own")
                    got = self.read_what_came(reading)
                finally:
                    if reading is not None:
                        os.close(reading)
                    if run.poll() is None:
                        run.kill()
                        run.wait()
                stderr, reason = harness.split_reason(self, stdout, stderr)
                self.assertEqual((stdout, stderr, run.returncode), (OUTPUT_OPEN, b"", 1))
                self.assertEqual(reason, DENIED)
                self.assertEqual(got, b"")
                self.assertEqual(sorted(os.listdir(folder)), ["Romfile.COE", "Romfile.HEX"])

    def wait_until_it_sleeps(self, run):
        """Returns once the process `run` sleeps (waits for something), seen
        so twice 50 ms apart; fails if it ends first or never sleeps."""
        deadline = time.monotonic() + 30
        asleep = 0
        while asleep < 2:
            self.assertIsNone(run.poll(), "the run ended before it waited")
            self.assertLess(time.monotonic(), deadline, "the run never waited")
            fields = Path("/proc/%d/stat" % run.pid).read_text().rsplit(")", 1)[1].split()
            asleep = asleep + 1 if fields[0] == "S" else 0
            time.sleep(0.05)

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
                said.append(self.run_as_runner(folder) + (self.reason,))
                try:
                    attributes.append(os.getxattr(folder / "Romfile.HEX", SECRET[0],
                                                  follow_symlinks=False))
                except OSError:
                    pass
        finally:
            stop.set()
            swapper.join()
        self.assertEqual(self.mine.read_bytes(), OLD_LISTING)
        # A run whose listing the swap took the name from says so.
        self.assertEqual(set(said) - {(CONVERTED, b"", 0, None),
                                      (OUTPUT_OPEN, b"", 1, os.strerror(errno.EACCES).encode()),
                                      (WRITE_FAILED, b"", 1, TAKEN_OVER)}, set())
        if self.attributes:
            self.assertEqual(attributes, [])
        leftovers = [name for name in os.listdir(folder) if name.startswith("Romfile.HEX.")]
        self.assertEqual(leftovers, [])


    def private_file(self, user):
        """The file of `user`'s (the runner, or root) that others' links
        and names lead to: the runner's mine.hex, or one of root's, 0600,
        in a folder of root's alone."""
        if user != 0:
            return self.mine
        home = self.root / "root-home"
        home.mkdir(mode=0o700, exist_ok=True)
        private = home / ("private-%d.hex" % len(os.listdir(home)))
        private.write_bytes(OLD_LISTING)
        private.chmod(0o600)
        return private

    def member_link(self, path, target):
        """A symbolic link at `path` to `target`, made by the other member."""
        path.symlink_to(target)
        os.chown(path, MEMBER, TEAM, follow_symlinks=False)

    def test_own_link_exchanged_under_the_run(self):
        # The runner's own link Romfile.HEX -> out.hex, and the other
        # member's link to the runner's private file, exchanged back and
        # forth as fast as the member can (renameat2 RENAME_EXCHANGE) in a
        # group folder, which lets a member rename anyone's entries.  The
        # private file is never written; every run converts through the
        # runner's link or refuses the member's.
        libc = ctypes.CDLL(None, use_errno=True)
        for user in (RUNNER, 0):
            with self.subTest(root=user == 0):
                folder = self.folder("exchanged-%d" % user, 0o2775)
                private = self.private_file(user)
                out = folder / "out.hex"
                out.write_bytes(OLD_LISTING)
                os.chown(out, user, TEAM)
                (folder / "Romfile.HEX").symlink_to("out.hex")
                os.chown(folder / "Romfile.HEX", user, TEAM, follow_symlinks=False)
                self.member_link(folder / "planted", private)
                stop = threading.Event()

                def exchange():
                    names = [bytes(folder / "Romfile.HEX"), bytes(folder / "planted")]
                    while not stop.is_set():
                        libc.renameat2(AT_FDCWD, names[0], AT_FDCWD, names[1], RENAME_EXCHANGE)

                swapper = threading.Thread(target=exchange)
                swapper.start()
                said = set()
                try:
                    for _ in range(300):
                        said.add(self.run_as_runner(folder, user=user) + (self.reason,))
                finally:
                    stop.set()
                    swapper.join()
                self.assertEqual(private.read_bytes(), OLD_LISTING)
                self.assertEqual(said - {(CONVERTED, b"", 0, None),
                                         (OUTPUT_OPEN, b"", 1, DENIED)}, set())
                self.assertIn((CONVERTED, b"", 0, None), said)
                self.assertIn(out.read_bytes(), (OLD_LISTING, listing()))

    def test_chain_through_another_members_link_refused(self):
        # The runner's own Romfile.HEX -> Romfile.real, which the other
        # member has made a link to the runner's private file; and the
        # same with Romfile.COE -> image, the member's link to the runner's
        # private image.  Each link is checked where it stands, not the
        # first alone: nothing is written or read through the member's.
        image = self.root / "home" / "image.coe"
        image.write_bytes(GOOD)
        os.chown(image, RUNNER, RUNNER)
        image.chmod(0o600)
        for (name, mode), user, which in itertools.product(
                (("group", 0o2775), ("sticky", 0o1777)), (RUNNER, 0), ("listing", "input")):
            with self.subTest(folder=name, root=user == 0, file=which):
                folder = self.folder("chain-%s-%d-%s" % (name, user, which), mode)
                private = self.private_file(user)
                before = private.read_bytes()
                if which == "listing":
                    first, second, target = "Romfile.HEX", "Romfile.real", private
                else:
                    (folder / "Romfile.COE").unlink()
                    first, second, target = "Romfile.COE", "image.real", image
                (folder / first).symlink_to(second)
                os.chown(folder / first, user, TEAM, follow_symlinks=False)
                self.member_link(folder / second, target)
                message = OUTPUT_OPEN if which == "listing" else INPUT_OPEN
                self.assertEqual(self.run_as_runner(folder, user=user), (message, b"", 1))
                self.assertEqual(self.reason, DENIED)
                self.assertEqual(private.read_bytes(), before)
                self.assertEqual(sorted(os.listdir(folder)),
                                 sorted(["Romfile.COE", second] +
                                        (["Romfile.HEX"] if which == "listing" else [])))

    def test_input_through_another_members_link_refused(self):
        # The member's link Romfile.COE -> the runner's private image (or
        # root's): no listing is made of it for the member to read.
        for (name, mode), user in itertools.product((("group", 0o2775), ("sticky", 0o1777)),
                                                    (RUNNER, 0)):
            with self.subTest(folder=name, root=user == 0):
                image = self.private_file(0) if user == 0 else self.root / "home" / "image.coe"
                image.write_bytes(GOOD)
                os.chown(image, user, user)
                image.chmod(0o600)
                folder = self.folder("input-%s-%d" % (name, user), mode)
                (folder / "Romfile.COE").unlink()
                self.member_link(folder / "Romfile.COE", image)
                self.assertEqual(self.run_as_runner(folder, user=user), (INPUT_OPEN, b"", 1))
                self.assertEqual(self.reason, DENIED)
                self.assertEqual(sorted(os.listdir(folder)), ["Romfile.COE"])

    def test_another_users_pipe_as_input_refused_at_once(self):
        # Nobody writes to the member's FIFO: the run ends at once instead
        # of waiting for ever, as root too.
        for user in (RUNNER, 0):
            with self.subTest(root=user == 0):
                folder = self.folder("pipe-input-%d" % user, 0o1777, group=0)
                (folder / "Romfile.COE").unlink()
                self.members_fifo(folder / "Romfile.COE")
                self.assertEqual(self.run_as_runner(folder, timeout=10, user=user),
                                 (INPUT_OPEN, b"", 1))
                self.assertEqual(self.reason, DENIED)
                self.assertEqual(sorted(os.listdir(folder)), ["Romfile.COE"])

    def test_own_pipe_as_input_waited_on(self):
        # The runner's own FIFO in the same folder is read once its writer
        # comes, half a second after the run starts.
        folder = self.folder("own-pipe-input", 0o1777, group=0)
        (folder / "Romfile.COE").unlink()
        os.mkfifo(folder / "Romfile.COE")
        os.chown(folder / "Romfile.COE", RUNNER, RUNNER)

        def write():
            time.sleep(0.5)
            with open(folder / "Romfile.COE", "wb") as pipe:
                pipe.write(GOOD)

        writer = threading.Thread(target=write)
        writer.start()
        said = self.run_as_runner(folder)
        writer.join(timeout=30)
        self.assertEqual(said, (CONVERTED, b"", 0))
        self.assertEqual((folder / "Romfile.HEX").read_bytes(), listing())

    def test_own_chains_followed(self):
        # The runner's own chains of links, for the listing and for the
        # input, in a shared folder and in one of the runner's own, through
        # a folder of the runner's: followed to the end, as before.
        for name, mode in (("group", 0o2775), ("own", 0o755)):
            with self.subTest(folder=name):
                folder = self.folder("own-chain-" + name, mode)
                if name == "own":
                    os.chown(folder, RUNNER, RUNNER)
                sub = folder / "sub"
                sub.mkdir()
                os.chown(sub, RUNNER, TEAM)
                (sub / "out.hex").write_bytes(OLD_LISTING)
                os.chown(sub / "out.hex", RUNNER, TEAM)
                os.rename(folder / "Romfile.COE", sub / "image.coe")
                for link, target in (("Romfile.HEX", "one"), ("one", "sub/two"),
                                     ("sub/two", "out.hex"), ("Romfile.COE", "sub/../sub/in"),
                                     ("sub/in", str(sub / "image.coe"))):
                    (folder / link).symlink_to(target)
                    os.chown(folder / link, RUNNER, TEAM, follow_symlinks=False)
                self.assertEqual(self.run_as_runner(folder), (CONVERTED, b"", 0))
                self.assertEqual((sub / "out.hex").read_bytes(), listing())
                self.assertTrue((folder / "Romfile.HEX").is_symlink())

    def test_another_members_folder_on_the_way_refused(self):
        # The runner's own link leads through sub/, which the other member
        # has put in the group folder in place of the runner's, with a link
        # of the member's in it: the member's folder is not passed.
        folder = self.folder("member-folder", 0o2775)
        (folder / "Romfile.HEX").symlink_to("sub/out.hex")
        os.chown(folder / "Romfile.HEX", RUNNER, TEAM, follow_symlinks=False)
        sub = folder / "sub"
        sub.mkdir(mode=0o755)
        os.chown(sub, MEMBER, TEAM)
        self.member_link(sub / "out.hex", self.mine)
        self.assertEqual(self.run_as_runner(folder), (OUTPUT_OPEN, b"", 1))
        self.assertEqual(self.reason, DENIED)
        self.assertEqual(self.mine.read_bytes(), OLD_LISTING)

    def test_second_name_replaced_not_written_through(self):
        # Romfile.HEX another name of the runner's private file, made by
        # someone else (as protected_hardlinks = 0 lets anyone): replaced,
        # the private file keeping the old bytes under its own name.  One
        # of a third user's that the runner may write but not replace is
        # refused.  Reached through the runner's own link, a second name
        # in a shared folder is refused too.
        third = self.root / "home" / "third.hex"
        third.write_bytes(OLD_LISTING)
        os.chown(third, 61003, TEAM)
        third.chmod(0o666)
        for (name, mode), user, way in itertools.product(
                (("group", 0o2775), ("sticky", 0o1777)), (RUNNER, 0),
                ("own file", "a third user's file", "through the runner's link")):
            if way == "a third user's file" and user == 0:
                continue  # root may give the new file any owner: replaced
            with self.subTest(folder=name, root=user == 0, way=way):
                folder = self.folder("names-%s-%d-%s" % (name, user, way.split()[0]), mode)
                private = third if way == "a third user's file" else self.private_file(user)
                private.write_bytes(OLD_LISTING)
                if way == "through the runner's link":
                    os.link(private, folder / "out.hex")
                    (folder / "Romfile.HEX").symlink_to("out.hex")
                    os.chown(folder / "Romfile.HEX", user, TEAM, follow_symlinks=False)
                else:
                    os.link(private, folder / "Romfile.HEX")
                before = harness.file_state(private)
                said = self.run_as_runner(folder, user=user)
                self.assertEqual(harness.file_state(private)[0], OLD_LISTING)
                if way == "own file":
                    self.assertEqual(said, (CONVERTED, b"", 0))
                    self.assertEqual((folder / "Romfile.HEX").read_bytes(), listing())
                    self.assertEqual(harness.file_state(private), before[:-1] + (before[-1] - 1,))
                    st = (folder / "Romfile.HEX").stat()
                    self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_nlink),
                                     (before[1], before[2], 1))
                else:
                    self.assertEqual(said, (OUTPUT_OPEN, b"", 1))
                    self.assertEqual(self.reason, NAMES_NOT_YOURS)
                    self.assertEqual(harness.file_state(private), before)
                for extra in ("Romfile.HEX", "out.hex"):
                    if os.path.lexists(folder / extra) and not (folder / extra).is_symlink():
                        os.unlink(folder / extra)

    def test_new_name_taken_before_the_rename(self):
        # The run held at its rename; meanwhile someone renames a file of
        # their own onto the run's new name, which the rename then puts in
        # place.  The run says so: the write failed, the listing's name was
        # taken; the member's file is left as it is.  So too where the run's
        # look at the folder before the rename fails: a folder it cannot
        # look at may be one that others write.
        strace = traced_command(self)

        def prepare(folder):
            folder.input.write_bytes(GOOD)
            folder.output.write_bytes(OLD_LISTING)

        calls = harness.traced_calls(self, prepare)
        opened = next(call for call in calls if call[0] == "openat" and '"."' in call[2]
                      and "O_DIRECTORY" in call[2])
        folder_look = next(call for call in calls[calls.index(opened):]
                           if call[0] == "newfstatat" and call[2].startswith(opened[3] + ","))
        for name, more in (("", []),
                           ("the folder's look failed",
                            ["-e", "inject=newfstatat:error=EIO:when=%d" % folder_look[1]])):
            with self.subTest(name):
                folder = self.folder("taken" + name.replace(" ", "-").replace("'", ""), 0o2775)
                (folder / "Romfile.HEX").write_bytes(OLD_LISTING)
                theirs = folder / "theirs"
                theirs.write_bytes(b"the member's own\r\n")
                os.chown(theirs, MEMBER, TEAM)
                os.chown(folder / "Romfile.COE", 0, 0)
                command = strace + more + ["-e", "inject=rename:delay_enter=1000000"] + \
                    harness.PROGRAM

                class held:
                    path = folder

                    @staticmethod
                    def files():
                        return sorted(os.listdir(folder))

                def take(process):
                    new_name = next(name for name in os.listdir(folder)
                                    if name.startswith("Romfile.HEX.new-"))
                    os.rename(theirs, folder / new_name)

                stdout, stderr, status = run_held(self, held, command,
                                                  lambda process: has_new_name(held),
                                                  "its new file named", take)
                self.assertEqual((stdout, status), (WRITE_FAILED, 1))
                self.assertEqual(harness.split_reason(self, stdout, stderr), (b"", TAKEN_OVER))
                self.assertEqual((folder / "Romfile.HEX").read_bytes(), b"the member's own\r\n")
                self.assertEqual(sorted(os.listdir(folder)), ["Romfile.COE", "Romfile.HEX"])

    def test_groups_the_runner_may_give(self):
        # In a folder of the runner's own, a listing of the runner's whose
        # group is the runner's own (the effective one) or another the
        # runner belongs to is replaced, that group given to the new file;
        # one of a group the runner is not in (root's, 0) is written in
        # place, as no new file of the runner's could have that group.
        for group, replaced in ((RUNNER, True), (TEAM, True), (0, False)):
            with self.subTest(group=group):
                folder = self.folder("groups-%d" % group, 0o755)
                os.chown(folder, RUNNER, RUNNER)
                output = folder / "Romfile.HEX"
                output.write_bytes(OLD_LISTING)
                os.chown(output, RUNNER, group)
                output.chmod(0o640)
                before = output.stat().st_ino
                self.assertEqual(self.run_as_runner(folder), (CONVERTED, b"", 0))
                st = output.stat()
                self.assertEqual(output.read_bytes(), listing())
                self.assertEqual((st.st_ino != before, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                 (replaced, RUNNER, group, 0o640))

    def test_folder_the_runner_may_not_read(self):
        # A folder of the runner's that it may write and pass but not read
        # (0300): the run cannot open it to flush its entries, and flushes
        # every disk instead; it converts, a first listing and a replace.
        for old in (False, True):
            with self.subTest(old_listing=old):
                folder = self.folder("unreadable-%s" % old, 0o755)
                os.chown(folder, RUNNER, RUNNER)
                if old:
                    (folder / "Romfile.HEX").write_bytes(OLD_LISTING)
                    os.chown(folder / "Romfile.HEX", RUNNER, RUNNER)
                folder.chmod(0o300)
                try:
                    self.assertEqual(self.run_as_runner(folder), (CONVERTED, b"", 0))
                finally:
                    folder.chmod(0o755)
                self.assertEqual((folder / "Romfile.HEX").read_bytes(), listing())
                self.assertEqual(sorted(os.listdir(folder)), ["Romfile.COE", "Romfile.HEX"])

    def test_socket_refused_as_one(self):
        folder = self.folder("socket", 0o755)
        os.chown(folder, RUNNER, RUNNER)
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(str(folder / "Romfile.HEX"))
            os.chown(folder / "Romfile.HEX", RUNNER, RUNNER)
            self.assertEqual(self.run_as_runner(folder), (OUTPUT_OPEN, b"", 1))
        self.assertEqual(self.reason, b"Is a socket, which takes no file")


class ClosedStandardStreams(unittest.TestCase):
    """A run started with standard input, output or error closed gets the
    null device in their place, so that no file it opens is taken for
    where the messages go: a listing written in place through a link is
    written, and a listing replaced is the new one."""

    def test_converts_with_streams_closed(self):
        if harness.WINE is not None:
            self.skipTest("a Windows build: Wine opens its own files on the numbers first")
        for closed, link in itertools.product(((1, 2), (0, 1, 2), (0,), (2,)), (True, False)):
            with self.subTest(closed=closed, link=link), harness.Folder(self) as folder:
                folder.input.write_bytes(GOOD)
                target = folder.path / "rom.hex" if link else folder.output
                target.write_bytes(OLD_LISTING)
                if link:
                    folder.output.symlink_to("rom.hex")

                def close_streams():
                    for number in closed:
                        os.close(number)

                done = subprocess.run(harness.PROGRAM, cwd=folder.path, stdin=subprocess.DEVNULL,
                                      capture_output=True, preexec_fn=close_streams, timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(target.read_bytes(), listing())
                self.assertEqual(folder.output.is_symlink(), link)
                if 1 not in closed:
                    self.assertEqual(done.stdout, CONVERTED)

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
                            harness.PROGRAM if user == 0 else harness.reachable_program(),
                            cwd=folder.path, stdin=subprocess.DEVNULL,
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
