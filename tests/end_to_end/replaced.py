"""The listing replaced: in one step, keeping what the old one had, or written in place."""

import fcntl
import itertools
import os
import pwd
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from . import harness
from .harness import (
    CONVERTED, Folder, GOOD, HEADER, LONGER_LISTING, OLD_LISTING, OUTPUT_OPEN, RECORD, TOO_SHORT,
    WRITE_FAILED, coe, data_lines, listing, skip_for_missing_tool,
    skip_unless_full_path_links_followed, traced_command, traced_environment, webassembly,
    with_pairs, with_words
)


def run_alone(folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options):
    """Runs the program in `folder` with the streams given, no checks."""
    return subprocess.run(folder.command, cwd=folder.path, stdin=subprocess.DEVNULL,
                          stdout=stdout, stderr=stderr, timeout=120, **options)


def program_processes(process, folder):
    """The processes that run the program that `process` started in
    `folder`: that process, or, under Wine, which starts the Windows
    program as a process of its own, the processes in the folder that
    run a .exe."""
    if harness.WINE is None:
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


def program_children(pid):
    """The processes that strace, `pid`, runs: the program under it."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and int((entry / "stat").read_text().rsplit(")", 1)[1]
                                            .split()[1]) == pid:
                found.append(int(entry.name))
        except (OSError, ValueError, IndexError):
            continue
    return found


def opened(pid, path):
    """Whether a process that strace, `pid`, runs holds `path` open."""
    for child in program_children(pid):
        try:
            for fd in Path("/proc/%d/fd" % child).iterdir():
                if os.readlink(fd) == str(path):
                    return True
        except OSError:
            continue  # ended, or not ours to look at
    return False


# What starts a native program with files without a name refused: the
# fault sweep's seccomp filter, which refuses O_TMPFILE as FAT does.
REFUSING_O_TMPFILE = [sys.executable, str(Path(__file__).resolve().parents[1] / "fault_sweep.py"),
                      "--exec-refusing-o-tmpfile"]


def has_new_name(folder):
    """Whether the run's new file has a name in `folder`."""
    return any(name.startswith("Romfile.HEX.new-") for name in folder.files())


def interrupt(number):
    """What run_held does once the run is held: sends the program the
    signal `number`."""
    def send(process):
        for pid in program_children(process.pid):
            os.kill(pid, number)
    return send


def run_held(case, folder, command, ready, what, act):
    """Runs `command`, a traced run held somewhere by strace, in `folder`;
    once `ready(process)` says that it has got `what`, before it ends,
    calls `act(process)`; returns (stdout, stderr, status)."""
    process = subprocess.Popen(command, cwd=folder.path, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=traced_environment())
    try:
        deadline = time.monotonic() + 60
        while not ready(process):
            case.assertLess(time.monotonic(), deadline, "the run never got %s" % what)
            case.assertIsNone(process.poll(), "the run ended before it got %s" % what)
            time.sleep(0.005)
        act(process)
        stdout, stderr = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return stdout, stderr, process.returncode


def occurrence(calls, name, test):
    """Which of the calls `name` in `calls` (harness.traced_calls), counted
    as strace's `when` counts them, is the first whose arguments pass
    `test`; None for none."""
    return next((when for call, when, args, _ in calls if call == name and test(args)), None)


class ReplacesTheListing(unittest.TestCase):
    """A run that finishes puts the whole new listing in place of the old one
    in one step, and keeps what the old one was to its owner: its permission
    bits and owner, or, where it stands for another file (a link, a pipe, a
    device), that file, which is written instead."""

    def test_old_listing_replaced(self):
        # Windows keeps attributes, not these bits; WASI has none.
        bits_kept = harness.WINE is None and webassembly() is None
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
        if harness.WINE is not None:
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
            folder.command = traced + ["-e", "inject=fsync:delay_enter=400000"] + harness.PROGRAM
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
        if harness.WINE is None:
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
                self.assertEqual(folder.run(umask=0o022), (CONVERTED, 0))
                for place in places:
                    self.assertEqual(place.read_bytes(), listing(), place)
                # A file made through a link to no file yet is any new file:
                # 0666 less the umask.
                if "not made yet" in name and harness.WINE is None and webassembly() is None:
                    self.assertEqual(stat.S_IMODE(os.stat(places[0]).st_mode), 0o644)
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
        if harness.WINE is not None:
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
                said = OUTPUT_OPEN if stream == "stdout" else \
                    b"romconv: Romfile.HEX: Is where the messages go\r\n"
                self.assertEqual(folder.listing(), OLD_LISTING + said)

    def test_interrupted(self):
        # The run waits on a pipe for the rest of its input, its new listing
        # made (with no name, where the system can), and is told to stop: it
        # ends of that signal, with no new file left and the old listing as
        # it was; the same with a named new file, where a native program's
        # files without a name are refused (a seccomp filter, as on FAT).
        # Under Wine, SIGINT is Ctrl-C, which comes to the console's
        # handlers, and the status of a program that ends of it is Wine's to
        # give.
        if webassembly() is not None:
            self.skipTest(webassembly())
        signals = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP) if harness.WINE is None else (
            signal.SIGINT,)
        files = harness.program_files()
        native = harness.WINE is None and len(harness.PROGRAM) == 1 and files and \
            files[0].read_bytes()[:4] == b"\x7fELF"
        for number, old, refused in itertools.product(signals, (False, True),
                                                      (False, True) if native else (False,)):
            with self.subTest(signal=number.name, old_listing=old, nameless_refused=refused):
                with Folder(self) as folder:
                    os.mkfifo(folder.input)
                    if old:
                        folder.put_old_listing()
                    before = folder.listing_state()
                    command = (REFUSING_O_TMPFILE if refused else []) + folder.command
                    process = subprocess.Popen(command, cwd=folder.path,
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
                            if harness.WINE is not None:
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
                    if harness.WINE is None:
                        self.assertEqual(process.returncode, -number)
                    self.assertEqual(folder.listing_state(), before)
                    self.assertEqual(folder.files(),
                                     ["Romfile.COE"] + (["Romfile.HEX"] if old else []))

    def test_interrupt_ends_a_write_to_a_slow_pipe(self):
        # Romfile.HEX a FIFO whose reader holds it open but reads nothing,
        # its buffer a page, so that the run waits in its write: Ctrl-C and
        # the others end the run then, as they would any writer's; only a
        # file on a disk is held through its write in place.
        if harness.WINE is not None:
            self.skipTest("a Windows build: no FIFOs there")
        if webassembly() is not None:
            self.skipTest(webassembly())
        f_setpipe_sz = 1031
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name), Folder(self) as folder:
                folder.input.write_bytes(GOOD)
                os.mkfifo(folder.output)
                reader = os.open(folder.output, os.O_RDONLY | os.O_NONBLOCK)
                try:
                    fcntl.fcntl(reader, f_setpipe_sz, 4096)
                    process = subprocess.Popen(folder.command, cwd=folder.path,
                                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE)
                    try:
                        # Waiting in its write once the pipe holds a page.
                        self.assertTrue(select.select([reader], [], [], 60)[0],
                                        "nothing came down the pipe")
                        time.sleep(0.3)
                        self.assertIsNone(process.poll(), "the run did not wait on the pipe")
                        for pid in program_processes(process, folder):
                            os.kill(pid, number)
                        process.communicate(timeout=10)
                    finally:
                        if process.poll() is None:
                            process.kill()
                            process.wait()
                finally:
                    os.close(reader)
                self.assertEqual(process.returncode, -number)

    def test_interrupt_ignored_at_start_stays_ignored(self):
        # Started with its interrupts ignored (nohup, a job in the
        # background), the run is not ended by them: told to stop while it
        # waits for the rest of its input, it goes on and converts.
        if webassembly() is not None:
            self.skipTest(webassembly())
        if harness.WINE is not None:
            self.skipTest("a Windows build: a Unix signal ignored at start is Wine's to handle")

        def ignore():
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(number, signal.SIG_IGN)

        with Folder(self) as folder:
            os.mkfifo(folder.input)
            process = subprocess.Popen(folder.command, cwd=folder.path, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       preexec_fn=ignore)
            try:
                with open(folder.input, "wb") as feed:
                    feed.write(coe(HEADER + data_lines()[:50]))
                    feed.flush()
                    deadline = time.monotonic() + 60
                    while not new_listing_made(folder, process, 2):
                        self.assertLess(time.monotonic(), deadline, "no new listing made")
                        time.sleep(0.01)
                    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                        process.send_signal(number)
                    time.sleep(0.2)
                    feed.write(coe(data_lines()[50:]))
                got = process.communicate(timeout=120)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            self.assertEqual((got, process.returncode), ((CONVERTED, b""), 0))
            self.assertEqual(folder.listing(), listing())
            self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])

    def test_interrupt_held_while_the_new_listing_takes_its_name(self):
        # Told to stop while its new listing is being linked to its
        # temporary name (held there a while), the run holds the interrupt
        # until the listing is in place, and only then ends of it: the new
        # listing whole under its name, and no temporary name left behind.
        traced = traced_command(self)
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name), Folder(self) as folder:
                folder.input.write_bytes(GOOD)
                folder.put_old_listing()
                command = traced + ["-e", "inject=linkat:delay_exit=300000"] + harness.PROGRAM
                got = run_held(self, folder, command, lambda process: has_new_name(folder),
                               "its new listing named", interrupt(number))
                self.assertEqual(got[1:], (b"", -number))
                self.assertEqual(folder.listing(), listing())
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])

    def test_interrupt_held_while_written_in_place(self):
        # Told to stop while it flushes a listing written in place over a
        # longer old one (held in that flush a while), before the cut, the
        # run holds the interrupt until the listing is cut and flushed, and
        # only then ends of it: every name shows the new listing alone,
        # never the new words followed by the old one's tail.
        traced = traced_command(self)
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name), Folder(self) as folder:
                folder.input.write_bytes(GOOD)
                folder.output.write_bytes(LONGER_LISTING)
                os.link(folder.output, folder.path / "listing.hex")
                command = traced + ["-e", "inject=fsync:delay_enter=300000:when=1"] + \
                    harness.PROGRAM

                def written(process):
                    return folder.listing()[:RECORD] != LONGER_LISTING[:RECORD]

                got = run_held(self, folder, command, written, "its listing written",
                               interrupt(number))
                self.assertEqual(got[1:], (b"", -number))
                self.assertEqual([folder.listing(), (folder.path / "listing.hex").read_bytes()],
                                 [listing()] * 2)
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX", "listing.hex"])

    def test_interrupted_at_each_step_of_the_named_file(self):
        # Where the file system has no files without a name (a seccomp
        # filter refuses O_TMPFILE, as FAT does), the run is told to stop at
        # each step of its named new file, held there a while: while it
        # makes the file, writes it, flushes it, or renames it over the old
        # listing; and while it waits for the rest of its input.  It ends of
        # that signal every time; until the rename, the old listing stays and
        # the new file is gone; held from the rename on, the new listing is
        # whole under its name.  Each step: the call held, how it is picked
        # among the run's calls, whether the new listing ends in place.
        traced = traced_command(self)

        def prepare(folder):
            folder.input.write_bytes(GOOD)
            folder.put_old_listing()

        calls = harness.traced_calls(self, prepare, REFUSING_O_TMPFILE)
        made = next(result for _, _, args, result in calls if "O_CREAT|O_EXCL" in args)
        steps = {
            "making the file": ("openat", lambda call: "O_CREAT|O_EXCL" in call, "delay_exit",
                                False),
            "the write": ("write", lambda call: call.startswith(made + ","), "delay_enter",
                          False),
            "the flush": ("fsync", lambda call: True, "delay_enter", False),
            "the rename": ("rename", lambda call: True, "delay_enter", True),
        }
        for step, (name, test, delay, converted) in steps.items():
            when = occurrence(calls, name, test)
            self.assertIsNotNone(when, "the run makes no %s call for %s" % (name, step))
            for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(step, signal=number.name), Folder(self) as folder:
                    prepare(folder)
                    before = folder.listing_state()
                    inject = "inject=%s:%s=1000000:when=%d" % (name, delay, when)
                    command = REFUSING_O_TMPFILE + traced + ["-e", inject] + harness.PROGRAM

                    def into_the_call(process, number=number):
                        time.sleep(0.2)  # into the call held, a second long
                        interrupt(number)(process)

                    got = run_held(self, folder, command, lambda process: has_new_name(folder),
                                   "a new file", into_the_call)
                    self.assertEqual(got[1:], (b"", -number))
                    self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])
                    if converted:
                        self.assertEqual(folder.listing(), listing())
                    else:
                        self.assertEqual(folder.listing_state(), before)

    def test_new_file_gone_before_its_removal(self):
        # The rename fails, and the new file is gone by the time the run
        # removes it (someone else removed it): nothing is left, so nothing
        # is named as left behind.
        traced = traced_command(self)
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            folder.put_old_listing()
            before = folder.listing_state()
            held = traced + ["-e", "inject=rename:error=EIO", "-e",
                             "inject=unlink:delay_enter=400000"]

            def remove_it(process):
                time.sleep(0.1)  # past the rename, into the held removal
                for name in folder.files():
                    if name.startswith("Romfile.HEX.new-"):
                        (folder.path / name).unlink()

            got = run_held(self, folder, held + harness.PROGRAM,
                           lambda process: has_new_name(folder), "its new listing named",
                           remove_it)
            stderr, _ = harness.split_reason(self, got[0], got[1])
            self.assertEqual((got[0], stderr, got[2]), (WRITE_FAILED, b"", 1))
            self.assertEqual(folder.listing_state(), before)
            self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])

    def test_link_pointed_elsewhere_between_the_two_opens(self):
        # Romfile.HEX, a link to rom.hex, is written in place: opened for
        # writing, then again for reading too, to keep the old bytes.  Held
        # before the second open, the link is pointed at Romfile.COE: the
        # second open is not the file first opened, and is let go.  The run
        # writes rom.hex, and Romfile.COE stays as it was (Folder.run).
        traced = traced_command(self)

        def prepare(folder):
            folder.input.write_bytes(GOOD)
            (folder.path / "rom.hex").write_bytes(OLD_LISTING)
            folder.output.symlink_to("rom.hex")

        second = occurrence(harness.traced_calls(self, prepare), "openat",
                            lambda args: "O_RDWR" in args)
        self.assertIsNotNone(second, "no second open for reading too")
        with Folder(self) as folder:
            prepare(folder)
            held = traced + ["-e", "inject=openat:delay_enter=400000:when=%d" % second]

            def point_elsewhere(process):
                time.sleep(0.05)
                (folder.path / "elsewhere").symlink_to("Romfile.COE")
                os.replace(folder.path / "elsewhere", folder.output)

            # Until the first open has rom.hex: the second is held then.
            got = run_held(self, folder, held + harness.PROGRAM,
                           lambda process: opened(process.pid, folder.path / "rom.hex"),
                           "rom.hex open", point_elsewhere)
            self.assertEqual(got, (CONVERTED, b"", 0))
            self.assertEqual(folder.input.read_bytes(), GOOD)
            self.assertEqual((folder.path / "rom.hex").read_bytes(), listing())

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


class WindowsReplace(unittest.TestCase):
    """The Windows build puts the new listing in place of the old one with
    ReplaceFileW (Converts.test_hidden_listing_replaced shows that the
    listing becomes another file): a run waits a moment for an old listing
    that another program holds, and puts its own in place of one that has
    gone.  The new file is marked to be deleted when it is closed until it
    is whole, so that a run that ends any way at all, killed included,
    leaves none behind.  A listing that cmd sends a message to is refused."""

    def setUp(self):
        if harness.WINE is None:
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
            harness.WINE[0] + ["cmd", "/c", "ping -n 60 127.0.0.1 >nul <Romfile.HEX"],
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

    def held_in_cmd(self, folder):
        """Has Wine's cmd hold Romfile.HEX (hold_listing), shared for reading
        alone; returns what ends the hold."""
        holder = self.hold_listing(folder)
        return lambda: self.release(folder, holder)

    def held_by(self, share, use="r"):
        """What has tests/hold_file.exe hold Romfile.HEX open for `use`,
        shared for `share` (in its letters): called with the folder, it
        returns once the file is held, with what ends the hold."""
        return lambda folder: self.start_holding(
            folder, ["hold", "Romfile.HEX", share, use], "hold_file.exe did not hold the listing")

    def start_holding(self, folder, arguments, failed):
        """Starts tests/hold_file.exe with `arguments` in `folder`; returns
        once it says it holds what it was told to, with what ends the hold,
        or fails with `failed` and what it said on standard error."""
        holder = subprocess.Popen(self.holder() + arguments, cwd=folder.path,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)

        def release():
            if holder.poll() is None:
                holder.stdin.close()
                holder.wait(timeout=60)
            holder.stdout.close()
            holder.stderr.close()
        if holder.stdout.readline().rstrip() != b"held":
            said = holder.stderr.read()
            release()
            self.fail("%s: %r" % (failed, said))
        return release

    def wait_for_the_whole_new_file(self, folder, process):
        """Returns once the run's new file holds the whole listing: the run
        has written it and is at its wait to put it in place."""
        whole = len(listing())
        deadline = time.monotonic() + 60
        while True:
            sizes = []
            for name in self.new_files(folder):
                try:
                    sizes.append(os.stat(folder.path / name).st_size)
                except FileNotFoundError:
                    pass  # gone since the folder was read
            if whole in sizes:
                return
            self.assertLess(time.monotonic(), deadline, "the new file was never whole")
            self.assertIsNone(process.poll(), "the run ended before it waited for the listing")
            time.sleep(0.005)

    def wait_beside_a_hold(self, folder, hold, made_meanwhile, release_after):
        """Starts the run on Romfile.COE, a FIFO; once it has made its new
        file, makes Romfile.HEX (where `made_meanwhile`) and has `hold`
        (held_in_cmd, held_by) hold it; gives the rest of the input; once
        the new file is whole, and the run at its wait, `release_after`
        seconds later (None: never) sees that the run still waits with the
        listing as it was, and ends the hold.  Returns what the run said,
        its status, the seconds from the rest of the input to its end, and
        the listing's state (listing_state) before the run could put its
        own in place."""
        feed = []
        process = release = None
        try:
            process = self.start_waiting(folder, feed)
            if made_meanwhile:
                folder.output.write_bytes(OLD_LISTING)
            before = folder.listing_state()
            release = hold(folder)
            given = time.monotonic()
            self.give_the_rest(feed)
            if release_after is not None:
                self.wait_for_the_whole_new_file(folder, process)
                time.sleep(release_after)
                self.assertIsNone(process.poll(), "the run did not wait for the listing")
                self.assertEqual(folder.listing_state(), before)
                release()
            said = process.communicate(timeout=120) + (process.returncode,)
            waited = time.monotonic() - given
        finally:
            if release is not None:
                release()
            if process is not None:
                self.end(process, feed)
        return said, waited, before

    def test_held_listing_waited_for(self):
        # Another program holds the listing open, without letting the run
        # put its own in place, from after the run made its new file and
        # before it writes it: the run tries again for about a second.
        # Released 0.3 s into that wait (a run that tried less long has
        # ended by then), the listing is replaced; held on, the run fails
        # after the whole wait and no longer (a run that waited a second time
        # would take twice as long), says that the file is held, and leaves
        # the listing as it was, and neither its new file nor any other.
        # Each case: the listing there from the start, or made meanwhile
        # (nothing to replace: the new file is moved over it); what holds it.
        # A reader that shares the listing for everything makes no hold that
        # the run's look at the listing can see, but Wine moves no file over
        # one that is open at all (ERROR_ACCESS_DENIED): the run tries the
        # move itself again.
        cases = {
            "an old listing held in cmd": (False, self.held_in_cmd),
            "a listing made meanwhile, held in cmd": (True, self.held_in_cmd),
            "a listing made meanwhile, held by a reader that shares it for everything":
                (True, self.held_by("rwd")),
        }
        for (name, (made_meanwhile, hold)), (held, release_after) in itertools.product(
                cases.items(), (("for a moment", 0.3), ("for longer than the run waits", None))):
            with self.subTest(name, held=held), Folder(self) as folder:
                if not made_meanwhile:
                    folder.put_old_listing()
                os.mkfifo(folder.input)
                said, waited, before = self.wait_beside_a_hold(folder, hold, made_meanwhile,
                                                               release_after)
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])
                if release_after is None:
                    # The wait is 20 tries 50 ms apart: at least 0.95 s, and
                    # twice that for a run that waited again.
                    self.assertGreater(waited, 0.9)
                    self.assertLess(waited, 1.9, "the run did not give up after its wait")
                    stderr, reason = harness.split_reason(self, said[0], said[1])
                    self.assertEqual((said[0], stderr, said[2]), (WRITE_FAILED, b"", 1))
                    # A file another program holds says so: the sharing
                    # violation's own words, Wine's or Windows'.
                    self.assertIn(reason, (b"Sharing violation.", b"The process cannot access the "
                                           b"file because it is being used by another process."))
                    self.assertEqual(folder.listing_state(), before)
                else:
                    self.assertEqual(said, (CONVERTED, b"", 0))
                    self.assertEqual(folder.listing(), listing())

    def kill_in_the_wait(self, folder, make_listing=None, into_the_wait=0.4):
        """Starts the run on Romfile.COE, a FIFO; once it has made its new
        file, has `make_listing(folder)` make Romfile.HEX (where given) and
        another program hold it; gives the rest of the input, kills the run
        outright `into_the_wait` seconds later, while it waits for the
        listing, and waits for its files to be closed."""
        feed = []
        process = holder = None
        try:
            process = self.start_waiting(folder, feed)
            if make_listing is not None:
                make_listing(folder)
            holder = self.hold_listing(folder)
            self.give_the_rest(feed)
            time.sleep(into_the_wait)
            self.assertIsNone(process.poll(), "the run did not wait for the listing")
            for pid in program_processes(process, folder):
                os.kill(pid, signal.SIGKILL)
            process.communicate(timeout=120)
        finally:
            if holder is not None:
                self.release(folder, holder)
            if process is not None:
                self.end(process, feed)
        deadline = time.monotonic() + 60
        while self.new_files(folder) and time.monotonic() < deadline:
            time.sleep(0.01)  # the Wine server may close them a moment later

    def test_killed_while_it_waits_for_a_held_listing(self):
        # Killed outright while it waits for an old listing that another
        # program holds, the run leaves no new file: the file keeps its mark
        # to be deleted when closed through the wait.
        with Folder(self) as folder:
            folder.put_old_listing()
            os.mkfifo(folder.input)
            before = folder.listing_state()
            self.kill_in_the_wait(folder)
            self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])
            self.assertEqual(folder.listing_state(), before)

    def test_killed_while_it_waits_for_a_listing_made_meanwhile(self):
        # No listing when the run starts; another program makes one and
        # holds it while the run waits for the rest of its input.  Killed
        # outright while it waits to move its new file there, the run
        # leaves no new file: the mark to be deleted when closed is kept
        # through that wait too, and the other program's listing is left.
        with Folder(self) as folder:
            os.mkfifo(folder.input)
            self.kill_in_the_wait(folder, lambda made: made.output.write_bytes(OLD_LISTING),
                                  into_the_wait=0.5)
            self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])
            self.assertEqual(folder.listing(), OLD_LISTING)

    def holder(self):
        """The command that runs tests/hold_file.exe, built beside the
        program: another Windows program with a file open, shared as told."""
        built = os.environ.get("ROMCONV_HOLD_FILE")
        if not built:
            self.skipTest("ROMCONV_HOLD_FILE names no tests/hold_file.exe (the Windows build "
                          "makes one when it tests the program it built)")
        return harness.WINE[0] + [built]

    def test_reader_that_lets_it_go(self):
        # Another program has the old listing open, sharing it for reading,
        # writing and deleting, as most readers that do not lock a file do:
        # that is no hold, and the run replaces the listing at once.  Each
        # case: what the other program has it open for.  One that may write
        # and remove it too, as another run does at its replace, stands in
        # the way of every open of the listing that does not share it for
        # writing and removing: the run's own opens share it for everything.
        for use in ("r", "rwd"):
            with self.subTest(use=use), Folder(self) as folder:
                folder.input.write_bytes(GOOD)
                folder.put_old_listing()
                release = self.held_by("rwd", use)(folder)
                try:
                    self.assertEqual(folder.run(), (CONVERTED, 0))
                finally:
                    release()
                self.assertEqual(folder.listing(), listing())
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])

    def hold_turn(self, folder, path):
        """Has tests/hold_file.exe hold the turn at the replace of the
        listing whose full Windows path is `path` (in folder): the mutex
        Local\\romconv- and the FNV-1a hash, in 16 hex digits, of the path in
        capitals; returns once it holds it, with what ends the hold."""
        hash_ = 14695981039346656037
        for unit in path.upper():
            hash_ = ((hash_ ^ ord(unit)) * 1099511628211) % (1 << 64)
        return self.start_holding(folder, ["mutex", "Local\\romconv-%016x" % hash_],
                                  "the turn was not taken")

    def test_turn_taken_whatever_the_capitals_and_waited_for_a_while(self):
        # Another run has its turn at the replace of this listing, named for
        # the listing's full path in other capitals (Windows names files
        # without regard to case), and keeps it: the run waits for its turn,
        # and after a while (10 s) goes on without it, and converts.
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            folder.put_old_listing()
            release = self.hold_turn(folder, "z:" + str(folder.output).lower().replace("/", "\\"))
            try:
                began = time.monotonic()
                self.assertEqual(folder.run(), (CONVERTED, 0))
                waited = time.monotonic() - began
            finally:
                release()
            self.assertGreater(waited, 8, "the run did not wait for its turn")
            self.assertEqual(folder.listing(), listing())
            self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])

    def test_killed_while_it_waits_for_its_turn(self):
        # Another run has its turn at the replace and keeps it.  Killed
        # outright while it waits for its turn, the run leaves no new file:
        # the new file keeps its mark to be deleted when closed until the
        # run has its turn, and the old listing is as it was.
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            folder.put_old_listing()
            before = folder.listing_state()
            release = self.hold_turn(folder, "z:" + str(folder.output).replace("/", "\\"))
            process = None
            try:
                process = subprocess.Popen(folder.command, cwd=folder.path,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                self.wait_for_the_whole_new_file(folder, process)
                time.sleep(0.5)  # into the wait for its turn, which lasts 10 s
                self.assertIsNone(process.poll(), "the run did not wait for its turn")
                for pid in program_processes(process, folder):
                    os.kill(pid, signal.SIGKILL)
                process.communicate(timeout=120)
            finally:
                release()
                if process is not None and process.poll() is None:
                    process.kill()
                    process.communicate()
            deadline = time.monotonic() + 60
            while self.new_files(folder) and time.monotonic() < deadline:
                time.sleep(0.01)  # the Wine server may close them a moment later
            self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])
            self.assertEqual(folder.listing_state(), before)

    def test_new_file_shared_with_nobody_who_reads(self):
        # While the run writes its new file, no other program may open it to
        # read or to write, even one that shares it for everything; the old
        # listing, which the run no longer has open, it may.  What each try
        # opens the file for, in hold_file.exe's letters: reading, writing.
        with Folder(self) as folder:
            folder.put_old_listing()
            os.mkfifo(folder.input)
            feed = []
            process = None
            try:
                process = self.start_waiting(folder, feed)
                name = self.new_files(folder)[0]
                tried = {(file, use): subprocess.run(
                    self.holder() + ["try", file, "rwd", use], cwd=folder.path,
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=120).returncode
                         for file in (name, "Romfile.HEX") for use in ("r", "w")}
                self.give_the_rest(feed)
                said = process.communicate(timeout=120) + (process.returncode,)
            finally:
                if process is not None:
                    self.end(process, feed)
            self.assertEqual(tried, {(name, "r"): 1, (name, "w"): 1, ("Romfile.HEX", "r"): 0,
                                     ("Romfile.HEX", "w"): 0})
            self.assertEqual(said, (CONVERTED, b"", 0))

    def test_unix_shell_redirection_refused(self):
        # `romconv > Romfile.HEX` and `2>` from a Unix shell, which opens the
        # listing itself and hands it to Wine: the run sees that its
        # messages go to the listing and refuses it, as in cmd, and says
        # that as the reason; the listing is the file it was, and holds what
        # the run sent to it.
        reason = b"romconv: Romfile.HEX: Is where the messages go\r\n"
        for stream in ("stdout", "stderr"):
            with self.subTest(stream=stream), Folder(self) as folder:
                folder.input.write_bytes(GOOD)
                folder.put_old_listing()
                inode = os.stat(folder.output).st_ino
                with open(folder.output, "ab") as into:
                    done = run_alone(folder, **{stream: into})
                self.assertEqual(done.returncode, 1)
                got = folder.listing()
                self.assertEqual(got[:len(OLD_LISTING)], OLD_LISTING)
                sent = got[len(OLD_LISTING):]
                if stream == "stdout":
                    self.assertEqual((sent, done.stderr), (OUTPUT_OPEN, reason))
                else:
                    self.assertEqual((sent, done.stdout), (reason, OUTPUT_OPEN))
                self.assertEqual(os.stat(folder.output).st_ino, inode)
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])

    def test_listing_stored_in_other_capitals(self):
        # Windows names files without regard to case: an old listing stored
        # as romfile.hex is the listing, and is replaced, not written in
        # place (a new file, under the name the folder already had).
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            stored = folder.path / "romfile.hex"
            stored.write_bytes(LONGER_LISTING)
            inode = os.stat(stored).st_ino
            self.assertEqual(folder.run(), (CONVERTED, 0))
            names = [name for name in folder.files() if name.lower() == "romfile.hex"]
            self.assertEqual(len(names), 1, folder.files())
            self.assertEqual((folder.path / names[0]).read_bytes(), listing())
            self.assertNotEqual(os.stat(folder.path / names[0]).st_ino, inode)
            self.assertEqual(len(folder.files()), 2, folder.files())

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

    def test_folder_made_at_the_listing_meanwhile(self):
        # After the run made its new file, a folder takes the listing's
        # name, in place of the old listing or where there was none, or a
        # link to a folder (which Wine shows as the folder): the run fails
        # at once, says that the listing is a folder, and leaves the folder
        # as it was, under its name, and neither its new file nor any other.
        # (Wine's ReplaceFileW would move the folder aside under a name of
        # its own, and leave it there; a move over a folder is denied, as it
        # is where another program holds the file.)
        def folder_there(folder):
            folder.output.mkdir()
            return folder.output

        def link_to_a_folder(folder):
            (folder.path / "d").mkdir()
            folder.output.symlink_to("d")
            return folder.path / "d"
        for (name, make), old in itertools.product(
                (("a folder", folder_there), ("a link to a folder", link_to_a_folder)),
                (False, True)):
            with self.subTest(name, old_listing=old), Folder(self) as folder:
                if old:
                    folder.put_old_listing()
                os.mkfifo(folder.input)
                feed = []
                process = None
                try:
                    process = self.start_waiting(folder, feed)
                    if old:
                        folder.output.unlink()
                    made = make(folder)
                    (made / "kept").write_bytes(OLD_LISTING)
                    files = folder.files()
                    self.give_the_rest(feed)
                    said = process.communicate(timeout=120) + (process.returncode,)
                finally:
                    if process is not None:
                        self.end(process, feed)
                stderr, reason = harness.split_reason(self, said[0], said[1])
                self.assertEqual((said[0], stderr, reason, said[2]),
                                 (WRITE_FAILED, b"", b"Is a folder", 1))
                self.assertEqual(folder.files(), [file for file in files
                                                  if not file.startswith("Romfile.HEX.new-")])
                self.assertEqual(os.listdir(made), ["kept"])
                self.assertEqual((made / "kept").read_bytes(), OLD_LISTING)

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
        # holds what cmd left in it and the message sent to it (the reason,
        # sent to standard error, last).  Each case: the redirection; what
        # the run says on the pipe; the listing, before any reason.
        launcher, exe, rest = harness.WINE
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
                got = folder.listing()
                if redirection.startswith("2"):
                    self.assertIsNotNone(harness.REASON.fullmatch(got[len(left):]), got[-80:])
                    got = got[:len(left)]
                self.assertEqual(got, left)
                self.assertEqual(os.stat(folder.output).st_ino, inode)
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX", "romconv.exe"])
