"""Open, write, permission and input failures: the message, status 1, and the files as they were."""

import errno
import fcntl
import os
import pwd
import resource
import signal
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

from . import harness
from .harness import (
    CONVERTED, FAILURE_WAYS, Folder, GOOD, HEADER, INPUT_OPEN, LONGER_LISTING, OLD_LISTING,
    MESSAGE_FOLDERS, OUTPUT_OPEN, RECORD, TOO_SHORT, WORDS, WRITE_FAILED, bad_format,
    check_failure, check_reason, coe, data_lines, listing, make_message_folder, not_hex, program_files,
    skip_for_missing_tool, skip_unless_full_path_links_followed, traced_command,
    traced_environment, webassembly
)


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


def program_calls(case, prepare, names):
    """The system calls of `names` that the program itself makes, in a run
    in a folder that `prepare(folder)` fills: (name, its count among the
    calls of that name), as strace's `when` counts them.  The calls before
    the program's first signal set-up (the loader's, a sanitizer's) are left
    out."""
    found = []
    started = False
    for name, occurrence, args, _ in harness.traced_calls(case, prepare):
        started = started or (name == "rt_sigaction" and args.startswith("SIGXFSZ"))
        if started and name in names:
            found.append((name, occurrence))
    return found


class OpenFailures(unittest.TestCase):
    def test_missing_input(self):
        for old_listing in (None, b"12345\r\n"):
            with self.subTest(old_listing=old_listing), Folder(self) as folder:
                if old_listing is not None:
                    folder.output.write_bytes(old_listing)
                self.assertEqual(folder.run(), (INPUT_OPEN, 1))
                check_reason(self, folder.reason, errno.ENOENT)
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
                check_reason(self, folder.reason, errno.EISDIR)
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

    def test_reason_before_the_message(self):
        # Where standard error and standard output go to one place (`2>&1`
        # into a pipe or a log), the reason comes first, then the message
        # that ends the run: read top to bottom, the message is the last
        # line.  The reason's words are those the run says with the two
        # apart.  Each: what the folder holds, the file-size limit, the
        # message.
        cases = {
            "no input": (lambda folder: None, None, INPUT_OPEN),
            "the input a folder": (lambda folder: folder.input.mkdir(), None, INPUT_OPEN),
            "the listing a folder": (lambda folder: (folder.input.write_bytes(GOOD),
                                                     folder.output.mkdir()), None, OUTPUT_OPEN),
            "a write stopped by the file-size limit": (
                lambda folder: folder.input.write_bytes(GOOD), 3000, WRITE_FAILED),
        }

        def limited(size):
            def limit():
                if size is not None:
                    # Under Wine the limit's signal stays ignored, as the
                    # harness has it.
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
            return limit

        for name, (prepare, size, message) in cases.items():
            with self.subTest(name), Folder(self) as folder:
                prepare(folder)
                self.assertEqual(folder.run(limit_file_size=size), (message, 1))
                file = b"Romfile.COE" if message == INPUT_OPEN else b"Romfile.HEX"
                done = subprocess.run(folder.command, cwd=folder.path, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      preexec_fn=limited(size), timeout=120)
                self.assertEqual((done.stdout, done.returncode),
                                 (b"romconv: " + file + b": " + folder.reason + b"\r\n" + message,
                                  1))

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
                    "-e", "inject=%s:error=EIO:when=%d" % (call, when)] + harness.PROGRAM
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
        if harness.WINE is not None:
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
                    harness.unmount(mount)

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
            check_reason(self, folder.reason, errno.EISDIR)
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


KEPT_CHANGING = b"Changed each time it was opened"


class ChangedUnderTheRun(unittest.TestCase):
    """A name that changes as the run opens it, another run's listing
    renamed over a link, say, is looked at again, a few times, and the
    file that then stands there is the one taken; a name that changes at
    every look is said to, in the program's own words."""

    def frozen_run(self, folder, at):
        """Runs the program in `folder` frozen at the entry of its call
        `at` (tests/freeze_at.cpp); returns its process once it is frozen."""
        freeze = os.environ.get("ROMCONV_FREEZE_AT")
        if not freeze:
            skip_for_missing_tool(self, "ROMCONV_FREEZE_AT names no program to freeze a run "
                                        "with (the build makes tests/freeze_at.cpp into one "
                                        "when it tests the program it built)")
        process = subprocess.Popen([freeze, str(at)] + harness.PROGRAM, cwd=folder.path,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=traced_environment())
        line = process.stdout.readline()
        if not line.startswith(b"frozen"):
            process.kill()
            process.communicate()
            self.fail("the run was not frozen at its call %d: %r" % (at, line))
        return process

    def test_renamed_over_between_the_look_and_the_open(self):
        # Romfile.HEX or Romfile.COE is a link; just as the run, whose open
        # of the name found a link there, opens the link itself, another
        # file is renamed over the name: another run's listing, a link to
        # another file.  The run looks again and takes what stands there
        # then.  Each: the name, what is renamed over it, and what the
        # folder must hold after the run.
        new = listing()
        cases = [
            ("Romfile.HEX", "another run's listing", None,
             {"Romfile.COE": GOOD, "Romfile.HEX": new, "rom.hex": OLD_LISTING}),
            ("Romfile.HEX", "a link to another file", "other.hex",
             {"Romfile.COE": GOOD, "Romfile.HEX": new, "rom.hex": OLD_LISTING,
              "other.hex": new}),
            ("Romfile.COE", "another copy of the image", None,
             {"Romfile.COE": GOOD, "Romfile.HEX": new, "image.coe": GOOD}),
        ]
        traced_command(self)  # a native program of this machine, or skipped

        def prepare(folder, name):
            if name == "Romfile.COE":
                (folder.path / "image.coe").write_bytes(GOOD)
                folder.input.symlink_to("image.coe")
            else:
                folder.input.write_bytes(GOOD)
                (folder.path / "rom.hex").write_bytes(OLD_LISTING)
                folder.output.symlink_to("rom.hex")

        for name, what, link_to, held in cases:
            with self.subTest(name=name, renamed_over=what):
                calls = harness.traced_calls(self, lambda folder: prepare(folder, name))
                first = next(at for at, call in enumerate(calls) if call[0] == "rt_sigaction"
                             and call[2].startswith("SIGXFSZ"))
                itself = next((at for at, call in enumerate(calls) if call[0] == "openat"
                               and '"%s"' % name in call[2] and "O_PATH" in call[2]), None)
                self.assertIsNotNone(itself, "no open of the link %s itself" % name)
                with Folder(self) as folder:
                    prepare(folder, name)
                    process = self.frozen_run(folder, itself - first + 1)
                    renamed = folder.path / "renamed.tmp"
                    if link_to is None:
                        renamed.write_bytes(held[name] if name == "Romfile.COE" else OLD_LISTING)
                    else:
                        (folder.path / link_to).write_bytes(OLD_LISTING)
                        renamed.symlink_to(link_to)
                    os.replace(renamed, folder.path / name)
                    stdout, stderr = process.communicate(b"go\n", timeout=60)
                    self.assertEqual((stdout, stderr, process.returncode), (CONVERTED, b"", 0))
                    link = folder.path / name
                    self.assertEqual(os.readlink(link) if link.is_symlink() else None, link_to)
                    self.assertEqual({file: (folder.path / file).read_bytes()
                                      for file in folder.files()}, held)

    def test_changed_at_every_look(self):
        # Each open of the link Romfile.COE or Romfile.HEX itself finds it
        # gone, as if another file were renamed over it each time: the run
        # gives up after a few looks, with the open message of that file,
        # in the program's own words, and changes nothing.
        traced = traced_command(self)
        for name, message in (("Romfile.COE", INPUT_OPEN), ("Romfile.HEX", OUTPUT_OPEN)):
            with self.subTest(name), Folder(self) as folder:
                (folder.path / "image.coe").write_bytes(GOOD)
                folder.input.symlink_to("image.coe")
                (folder.path / "rom.hex").write_bytes(OLD_LISTING)
                folder.output.symlink_to("rom.hex")
                # Of the calls on the name: the open of what it leads to,
                # which finds a link, then the open of the link itself, made
                # to find nothing; again at every look.
                folder.command = [
                    traced[0]] + [option for option in traced[1:] if option != "-qq"] + [
                    "-e", "quiet=attach,exit,path-resolution", "-P", name,
                    "-e", "inject=openat:error=ENOENT:when=2+2"] + harness.PROGRAM
                self.assertEqual(folder.run(environment=traced_environment()), (message, 1))
                self.assertEqual(folder.reason, KEPT_CHANGING)
                self.assertEqual((folder.path / "rom.hex").read_bytes(), OLD_LISTING)
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX", "image.coe",
                                                  "rom.hex"])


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
            check_reason(self, folder.reason, errno.ENOSPC)

    def test_file_size_limit(self):
        # The limit stops the write part-way: at a record's end, or inside
        # a record.  The run says it failed, and leaves the old listing as it
        # was; written in place, the old bytes are put back over the new.
        for limit in (100 * RECORD, 100 * RECORD + 3, RECORD, 3):
            with self.subTest(limit=limit):
                check_failure(self, lambda folder: folder.input.write_bytes(GOOD), WRITE_FAILED,
                              limit_file_size=limit)

    def test_shorter_old_listing_put_back(self):
        # Written in place over an old listing shorter than the new one, a
        # write stopped past the old one's end puts the old bytes back and
        # cuts the listing back to the old length.
        short = OLD_LISTING[:3000]
        with Folder(self) as folder:
            folder.input.write_bytes(GOOD)
            folder.output.write_bytes(short)
            os.link(folder.output, folder.path / "listing.hex")
            self.assertEqual(folder.run(limit_file_size=5000), (WRITE_FAILED, 1))
            self.assertEqual([folder.listing(), (folder.path / "listing.hex").read_bytes()],
                             [short, short])

    def test_put_back_after_a_failed_seek(self):
        # Written in place, a write, cut or flush fails, and then the seek
        # back to the start, to put the old bytes back, fails too: nothing
        # is written where the file stands, which would put the old bytes
        # after the new ones, and the listing holds the new bytes over the
        # old, cut back to the old length where it grew past it.  Each: the
        # old listing, the faults, the file-size limit, what is left.
        new = listing()
        cases = [
            ("a write stopped at 5,000 bytes, a shorter old listing", OLD_LISTING[:3000],
             [], 5000, new[:3000]),
            ("a failed flush after the cut, a longer old listing", LONGER_LISTING,
             ["-e", "inject=fsync:error=EIO:when=1"], None, new),
            ("a failed cut, a longer old listing", LONGER_LISTING,
             ["-e", "inject=ftruncate:error=EIO:when=1"], None,
             new + LONGER_LISTING[len(new):]),
        ]
        traced = traced_command(self)
        for name, old, faults, limit, left in cases:
            with self.subTest(name), Folder(self) as folder:
                folder.input.write_bytes(GOOD)
                folder.output.write_bytes(old)
                os.link(folder.output, folder.path / "listing.hex")
                folder.command = traced + faults + ["-e", "inject=lseek:error=EIO:when=2"] + \
                    harness.PROGRAM
                self.assertEqual(folder.run(limit_file_size=limit, environment=dict(
                    ASAN_OPTIONS=traced_environment()["ASAN_OPTIONS"])), (WRITE_FAILED, 1))
                self.assertEqual(folder.listing(), left)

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
        # Under Wine only a folder with no file left to make beside an old
        # listing: Wine's server, not the program, meets a disk with no
        # room, and a first listing there is Wine's to refuse as it will.
        if os.geteuid() != 0:
            self.skipTest("only root may mount a file system here")
        for full in ("no room for bytes", "no file left to make"):
            for old in (False, True):
                if harness.WINE is not None and (full == "no room for bytes" or not old):
                    continue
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
                        harness.unmount(folder.path)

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
        # back.  A new file is closed once it has taken the listing's name,
        # whole on the disk by then: the new listing is there, and the run
        # says that the close failed.  (The library fails only a close of a file named
        # Romfile.HEX, so the way through a link to another name is not
        # tried.)  The program is the last file the command
        # names: the first may be an emulator that runs it.
        if harness.WINE is not None:
            self.skipTest("a Windows build: no dynamic loader of Linux starts it, so nothing "
                          "reads LD_PRELOAD to preload a library that makes its close fail")
        files = program_files()
        if not files or not dynamically_linked(files[-1]):
            program = files[-1] if files else harness.PROGRAM[0]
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
        environment = {"LD_PRELOAD": preload, "ASAN_OPTIONS": asan}
        check_failure(self, lambda folder: folder.input.write_bytes(GOOD), WRITE_FAILED,
                      ways=FAILURE_WAYS[2:3], in_place=listing(), environment=environment)
        for old in (False, True):
            with self.subTest(old_listing=old), Folder(self) as folder:
                folder.input.write_bytes(GOOD)
                if old:
                    folder.put_old_listing()
                self.assertEqual(folder.run(environment=environment), (WRITE_FAILED, 1))
                check_reason(self, folder.reason, errno.EIO)
                self.assertEqual(folder.listing(), listing())
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])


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
        self.command = harness.PROGRAM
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
        self.command = self.switch + harness.reachable_program()
        if harness.WINE is not None:
            self.scratch = Path(tempfile.mkdtemp(prefix="romconv-nobody-"))
            os.chown(self.scratch, *self.ids)
            prefix = f"WINEPREFIX={self.scratch / 'prefix'}"
            self.wine_env = ["env", f"HOME={self.scratch}", prefix]
            self.command = self.switch + self.wine_env + [
                prefix if arg.startswith("WINEPREFIX=") else arg for arg in harness.reachable_program()]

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
        if (done.stdout, done.returncode, harness.without_reason(done.stderr)) != (
                INPUT_OPEN, 1, b""):
            who = "nobody" if self.ids is not None else "this user"
            said = (done.stdout + done.stderr).decode("latin-1").strip()[:300]
            self.reason = f"the program does not run as {who} here (status {done.returncode}: {said})"

    def wine_server(self, what):
        """Starts or stops nobody's Wine server, the one beside `wine`.  A
        server started here outlives the call, so it gets no pipe to hold."""
        server = Path(harness.WINE[0][-1]).with_name("wineserver")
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
        if harness.WINE is not None:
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
        # group, mode and all, as a new file.  One of a group the user does
        # not belong to, or of another owner, cannot be given to a new file:
        # it is written in place, and keeps its owner, group and mode.
        if self.user.ids is None:
            self.skipTest("not root: no other user to give a group to")
        if harness.WINE is not None:
            self.skipTest("a Windows build: under Wine the Wine server makes the files")
        if webassembly() is not None:
            self.skipTest(webassembly())
        team = 100  # "users" on Debian; any group nobody is not in
        # Each: the listing's owner, whether nobody is in its group, and
        # whether the listing is a new file after the run.
        cases = {"a group the user is in": (self.user.ids[0], True, True),
                 "a group the user is not in": (self.user.ids[0], False, False),
                 "another owner, the group the user's": (0, True, False)}
        for name, (owner, member, new_file) in cases.items():
            with self.subTest(name), UserFolder(self, self.user) as folder:
                folder.input.write_bytes(GOOD)
                folder.put_old_listing()
                self.user.hand_over(folder.path)
                os.chown(folder.output, owner, team)
                folder.output.chmod(0o660)
                groups = "--groups=%d" % team if member else "--clear-groups"
                folder.command = [groups if word == "--clear-groups" else word
                                  for word in self.user.command]
                inode = folder.output.stat().st_ino
                self.assertEqual(Folder.run(folder), (CONVERTED, 0))
                st = folder.output.stat()
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                 (owner, team, 0o660))
                self.assertEqual(st.st_ino != inode, new_file)
                self.assertEqual(folder.listing(), listing())
                self.assertEqual(folder.files(), ["Romfile.COE", "Romfile.HEX"])

    def test_write_only_listing_with_a_second_name_that_fails(self):
        # Written in place, a listing that may be written but not read
        # cannot have its old bytes read back: after a failed write it holds
        # the whole records that got out, and no record in part, none at all
        # where the write stopped inside the first.
        if harness.WINE is not None:
            self.skipTest("Wine opens every file it is to write for reading as well")
        for limit in (100 * RECORD + 3, 3):
            with self.subTest(limit=limit), UserFolder(self, self.user) as folder:
                folder.input.write_bytes(GOOD)
                folder.put_old_listing(second_name="listing.hex")
                folder.output.chmod(0o200)
                self.user.hand_over(folder.path)
                self.assertEqual(Folder.run(folder, limit_file_size=limit), (WRITE_FAILED, 1))
                folder.output.chmod(0o600)
                self.assertEqual(folder.listing(), listing()[:limit // RECORD * RECORD])
                self.assertEqual(folder.files(),
                                 ["Romfile.COE", "Romfile.HEX", "listing.hex"])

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
                    check_reason(self, folder.reason, errno.EACCES)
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
            check_reason(self, folder.reason, errno.EACCES, windows=b"Is read-only")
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
