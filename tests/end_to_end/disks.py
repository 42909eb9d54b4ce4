"""The listing on the disks people carry ROM images on (FAT, NTFS), and on
the disk once the run says converted: a power cut the instant it ends."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from . import harness
from .harness import CONVERTED, GOOD, LONGER_LISTING, OLD_LISTING, listing, skip_for_missing_tool


def skip_unless_root_may_mount(case):
    if os.geteuid() != 0:
        case.skipTest("not root: only root may mount a disk image here")


def need_tools(case, *tools):
    """Skips `case` (fails it, with CI set) when a tool is not installed;
    each tool is (command, Debian package)."""
    for command, package in tools:
        if shutil.which(command) is None:
            skip_for_missing_tool(case, "not installed: %s (apt-get install %s)" % (
                command, package))


class Mounted:
    """A disk image of `size` bytes made by `make` (a command that takes the
    image's path last), mounted by `mount` (a command that takes the image
    and the mount point last), with the program run in it."""

    def __init__(self, case, size, make, mount):
        self.case = case
        self.tmp = tempfile.TemporaryDirectory(prefix="romconv-disk-")
        self.root = Path(self.tmp.name)
        self.image = self.root / "image"
        self.path = self.root / "mounted"
        self.path.mkdir()
        with open(self.image, "wb") as image:
            image.truncate(size)
        self.mounted = False
        self.call(make + [str(self.image)])
        self.call(mount + [str(self.image), str(self.path)])
        self.mounted = True

    def call(self, command):
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120)
        if done.returncode != 0:
            self.close()
            self.case.skipTest("%s: %s" % (" ".join(command[:2]), (done.stderr or done.stdout)
                                           .decode(errors="replace").strip()[:300]))

    def run(self):
        done = subprocess.run(harness.PROGRAM, cwd=self.path, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        harness.check_started(self.case, done.returncode, done.stdout, done.stderr)
        return done.stdout, done.stderr, done.returncode

    def files(self):
        return sorted(os.listdir(self.path))

    def close(self):
        if self.mounted:
            harness.unmount(self.path)
            self.mounted = False
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# The disks: the tools each needs, the command that makes its image and the
# one that mounts it.  FAT keeps no Unix permission bits, owners or
# extended attributes, and has no files without a name; NTFS through
# ntfs-3g keeps no owners or permission bits either, as mounted here.
DISKS = {
    "FAT (fusefat)": ([("mkfs.vfat", "dosfstools"), ("fusefat", "fusefat")],
                      ["mkfs.vfat"], ["fusefat", "-o", "rw+"]),
    "NTFS (ntfs-3g)": ([("mkntfs", "ntfs-3g"), ("ntfs-3g", "ntfs-3g")],
                       ["mkntfs", "-F", "-q", "-f"], ["ntfs-3g"]),
}


class OtherDisks(unittest.TestCase):
    """On a disk that keeps no Unix permission bits, owners or extended
    attributes, the run makes its listing as on any other, with what the
    disk can keep: a first listing, and one in place of an old one, longer
    or shorter, exact, with nothing else left in the folder."""

    def setUp(self):
        skip_unless_root_may_mount(self)
        if not os.path.exists("/dev/fuse"):
            self.skipTest("no /dev/fuse: these disks are mounted through FUSE")

    def test_listing_made_and_replaced(self):
        for disk, (tools, make, mount) in DISKS.items():
            with self.subTest(disk):
                need_tools(self, *tools)
                with Mounted(self, 16 << 20, make, mount) as mounted:
                    (mounted.path / "Romfile.COE").write_bytes(GOOD)
                    output = mounted.path / "Romfile.HEX"
                    for old in (None, OLD_LISTING, LONGER_LISTING):
                        if old is not None:
                            # Made anew: fusefat refuses (EPERM) a write
                            # after a cut of a file that had more than one
                            # cluster, as an emptying open makes.
                            output.unlink()
                            output.write_bytes(old)
                        self.assertEqual(mounted.run(), (CONVERTED, b"", 0), old and len(old))
                        self.assertEqual(output.read_bytes(), listing())
                        self.assertEqual(mounted.files(), ["Romfile.COE", "Romfile.HEX"])


class PowerCut(unittest.TestCase):
    """Once the run has said converted, the new listing is on the disk: an
    ext4 image copied the instant the run ends, as the device holds it, and
    then mounted (its journal replayed) holds the new listing, whether it
    replaced the old one or was written in place over a longer one."""

    def setUp(self):
        skip_unless_root_may_mount(self)
        if harness.WINE is not None:
            self.skipTest("a Windows build: what Wine flushes is Wine's, not the program's")
        if harness.webassembly() is not None:
            self.skipTest(harness.webassembly() + ", and no flush of a folder")
        need_tools(self, ("mkfs.ext4", "e2fsprogs"))

    def test_listing_on_the_disk_when_converted(self):
        # Each case: what is there before the run, and the names to look at.
        def replaced(path):
            (path / "Romfile.HEX").write_bytes(LONGER_LISTING)

        def first(path):
            pass

        def in_place(path):
            (path / "Romfile.HEX").write_bytes(LONGER_LISTING)
            os.link(path / "Romfile.HEX", path / "listing.hex")

        cases = {"a first listing": first, "an old listing replaced": replaced,
                 "written in place over a longer old listing": in_place}
        for name, prepare in cases.items():
            with self.subTest(name), Mounted(self, 32 << 20, ["mkfs.ext4", "-q"],
                                             ["mount", "-o", "loop"]) as mounted:
                (mounted.path / "Romfile.COE").write_bytes(GOOD)
                prepare(mounted.path)
                names = [name for name in mounted.files() if name.endswith((".HEX", ".hex"))]
                names = sorted(set(names) | {"Romfile.HEX"})
                os.sync()  # all that was there before is on the disk
                said = mounted.run()
                # The device as it is at the instant the run ended.
                shutil.copyfile(mounted.image, mounted.root / "cut")
                self.assertEqual(said, (CONVERTED, b"", 0))
                after = mounted.root / "after"
                after.mkdir()
                mounted.call(["mount", "-o", "loop", str(mounted.root / "cut"), str(after)])
                try:
                    held = {name: (after / name).read_bytes() if (after / name).exists()
                            else None for name in names}
                finally:
                    subprocess.run(["umount", str(after)], capture_output=True, timeout=120)
                self.assertEqual(held, {name: listing() for name in names})

    def test_served_disk_on_a_device_when_converted(self):
        # FAT served by fusefat from a loop device, as from an SD card:
        # fusefat answers a flush without flushing the device, whose pages
        # stay in the kernel's cache.  The device's file, copied the instant
        # the run ends, and served again, holds the new listing: a first
        # one, and one in place of an old one.
        need_tools(self, ("mkfs.vfat", "dosfstools"), ("fusefat", "fusefat"),
                   ("losetup", "mount"))
        if not os.path.exists("/dev/fuse"):
            self.skipTest("no /dev/fuse: FAT is served through FUSE")
        for old in (None, OLD_LISTING):
            with self.subTest(old_listing=old is not None), \
                    tempfile.TemporaryDirectory(prefix="romconv-disk-") as tmp:
                root = Path(tmp)
                image = root / "image"
                with open(image, "wb") as made:
                    made.truncate(16 << 20)
                subprocess.run(["mkfs.vfat", str(image)], capture_output=True, check=True)
                found = subprocess.run(["losetup", "--find", "--show", str(image)],
                                       capture_output=True, text=True)
                if found.returncode != 0:
                    self.skipTest("no loop device: %s" % found.stderr.strip())
                device = found.stdout.strip()
                mounted, after = root / "mounted", root / "after"
                mounted.mkdir()
                after.mkdir()
                served = []
                try:
                    subprocess.run(["fusefat", "-o", "rw+", device, str(mounted)], check=True,
                                   capture_output=True, timeout=60)
                    served.append(mounted)
                    (mounted / "Romfile.COE").write_bytes(GOOD)
                    if old is not None:
                        (mounted / "Romfile.HEX").write_bytes(old)
                    subprocess.run(["sync"], check=True)
                    done = subprocess.run(harness.PROGRAM, cwd=mounted,
                                          stdin=subprocess.DEVNULL, capture_output=True,
                                          timeout=120)
                    # The device as it is at the instant the run ended.
                    shutil.copyfile(image, root / "cut")
                    self.assertEqual((done.stdout, done.returncode), (CONVERTED, 0))
                    subprocess.run(["fusefat", "-o", "ro", str(root / "cut"), str(after)],
                                   check=True, capture_output=True, timeout=60)
                    served.append(after)
                    self.assertEqual((after / "Romfile.HEX").read_bytes(), listing())
                finally:
                    for point in reversed(served):
                        harness.unmount(point)
                    subprocess.run(["losetup", "-d", device], capture_output=True)


# The file systems the power cut is tried on: the tool that makes one and
# its package, the image's size (each's smallest, about), the command that
# makes it, and what a copy needs to be mounted beside the original.
FILE_SYSTEMS = {
    "ext4": (("mkfs.ext4", "e2fsprogs"), 32 << 20, ["mkfs.ext4", "-q"], "loop"),
    "xfs": (("mkfs.xfs", "xfsprogs"), 300 << 20, ["mkfs.xfs", "-q", "-f"], "loop,nouuid"),
    "btrfs": (("mkfs.btrfs", "btrfs-progs"), 128 << 20, ["mkfs.btrfs", "-q"], "loop"),
}

SHORTER_LISTING = b"FFFFF\r\n" * 512


def first(path):
    pass


def replaced_by(old):
    def prepare(path):
        (path / "Romfile.HEX").write_bytes(old)
    return prepare


def second_name(path):
    (path / "Romfile.HEX").write_bytes(LONGER_LISTING)
    os.link(path / "Romfile.HEX", path / "listing.hex")


# What is there before the run, and the old listing that may stand until
# the new one does.
CUT_MODES = {
    "a first listing": (first, None),
    "a longer old listing replaced": (replaced_by(LONGER_LISTING), LONGER_LISTING),
    "a shorter old listing replaced": (replaced_by(SHORTER_LISTING), SHORTER_LISTING),
    "written in place over a longer old listing": (second_name, LONGER_LISTING),
}


class PowerCutAtEveryCall(unittest.TestCase):
    """A power cut at any instant of a run: the run frozen at the entry of
    each of its system calls in turn (tests/freeze_at.cpp, under ptrace),
    the disk's image copied while it is frozen (what the file system has
    handed to the device), the copy mounted (its journal replayed) and its
    Romfile.HEX classed: the old listing whole or the new one whole, never
    absent where there was one, and the new one once the run has ended; on
    ext4, xfs and btrfs, for a first listing, one replaced over a longer and
    a shorter old listing, and one written in place."""

    def setUp(self):
        skip_unless_root_may_mount(self)
        harness.traced_command(self)  # a native program of this machine, or skipped
        self.freeze = os.environ.get("ROMCONV_FREEZE_AT")
        if not self.freeze:
            skip_for_missing_tool(self, "ROMCONV_FREEZE_AT names no program to freeze a run "
                                        "with (the build makes tests/freeze_at.cpp into one "
                                        "when it tests the program it built)")
        need_tools(self, ("cp", "coreutils"), ("mount", "mount"))

    def held(self, mounted, options, folder):
        """Romfile.HEX in `folder` of `mounted` as the device holds it now:
        its bytes, or None."""
        cut, after = mounted.root / "cut", mounted.root / "after"
        subprocess.run(["cp", "--sparse=always", str(mounted.image), str(cut)], check=True,
                       timeout=120)
        after.mkdir(exist_ok=True)
        subprocess.run(["mount", "-o", options, str(cut), str(after)], check=True,
                       capture_output=True, timeout=120)
        try:
            path = after / folder / "Romfile.HEX"
            return path.read_bytes() if path.exists() else None
        finally:
            subprocess.run(["umount", str(after)], check=True, timeout=120)
            cut.unlink()

    def frozen_run(self, folder, at):
        """Runs the program in `folder` frozen at its call `at` (0: not
        frozen, the calls counted); returns (what freeze_at said, the run's
        process) while it is frozen."""
        process = subprocess.Popen([self.freeze, str(at)] + harness.PROGRAM, cwd=folder,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=harness.traced_environment())
        said = b""
        while True:
            line = process.stdout.readline()
            if not line or line.startswith((b"frozen", b"calls")):
                return line, process
            said += line

    def test_old_or_new_at_every_call(self):
        for name, (tool, size, make, options) in FILE_SYSTEMS.items():
            with self.subTest(name):
                need_tools(self, tool)
                with Mounted(self, size, make, ["mount", "-o", "loop"]) as mounted:
                    for mode, (prepare, old) in CUT_MODES.items():
                        with self.subTest(name, mode=mode):
                            self.every_call(mounted, options, prepare, old)

    def every_call(self, mounted, options, prepare, old):
        def fresh(key):
            folder = mounted.path / key
            folder.mkdir()
            (folder / "Romfile.COE").write_bytes(GOOD)
            prepare(folder)
            os.sync()  # all that was there before the run is on the disk
            return folder

        counted, process = self.frozen_run(fresh("count"), 0)
        process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0)
        calls = int(counted.split()[1])
        self.assertGreater(calls, 10)
        wrong = []
        for at in range(1, calls + 1):
            folder = fresh("at-%d" % at)
            said, process = self.frozen_run(folder, at)
            try:
                self.assertTrue(said.startswith(b"frozen"), "not frozen at call %d" % at)
                held = self.held(mounted, options, folder.name)
                process.stdin.write(b"go\n")
                process.stdin.flush()
                process.communicate(timeout=120)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            self.assertEqual(process.returncode, 0)
            if held not in (old, listing()):
                wrong.append("at call %d (%s): %s" % (at, said.split()[1].decode(), describe(
                    held, old)))
        ended = self.held(mounted, options, "at-%d" % calls)
        self.assertEqual(wrong, [])
        self.assertEqual(ended, listing(), "not the new listing once the run ended")
        for key in ["count"] + ["at-%d" % at for at in range(1, calls + 1)]:
            shutil.rmtree(mounted.path / key)


def describe(held, old):
    if held is None:
        return "no Romfile.HEX"
    if held == listing()[:len(held)] or held.startswith(listing()):
        return "%d bytes: the new listing%s" % (
            len(held), " in part" if len(held) < len(listing()) else " and an old tail")
    if old is not None and held == old[:len(held)]:
        return "%d bytes: the old listing in part" % len(held)
    return "%d bytes, neither the old listing nor the new one" % len(held)
