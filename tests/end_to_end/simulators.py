"""The listing loaded in the simulators by the examples' testbenches."""

import resource
import shutil
import subprocess
import unittest

from . import harness
from .harness import (
    CONVERTED, EXAMPLES, EXPECTED, Folder, RECORD, listing, skip_for_missing_tool
)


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
