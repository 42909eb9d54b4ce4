"""The suite's own driver, tests/end_to_end.py: how it takes its options,
and what it says and exits with when they are wrong, before any case runs."""

import os
import subprocess
import sys
import unittest
from pathlib import Path

DRIVER = Path(__file__).resolve().parents[1] / "end_to_end.py"


class SuiteOptions(unittest.TestCase):
    """`--class NAME` and `--class=NAME` both pick a class; a `--class`
    without a name, a class that is not there, no command, and an option
    after the command are usage errors: status 2, the driver's name first,
    before any case runs."""

    def driver(self, *args):
        environment = dict(os.environ)
        environment.pop("ROMCONV_COMMAND", None)
        done = subprocess.run([sys.executable, str(DRIVER), *args], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, env=environment)
        return done.returncode, done.stderr.decode(errors="replace")

    def test_usage_errors(self):
        missing = "/nonexistent/romconv"
        cases = [
            ("--class without a name", ["--class"], "end_to_end.py: --class needs the name"),
            ("--class followed by an option", ["--class", "--list-classes"],
             "end_to_end.py: --class needs the name"),
            ("an unknown class", ["--class", "NoSuchClass", missing],
             "end_to_end.py: no class of cases named NoSuchClass"),
            ("an unknown class, with =", ["--class=NoSuchClass", missing],
             "end_to_end.py: no class of cases named NoSuchClass"),
            ("a class taken, then no program", ["--class", "Converts", missing],
             "end_to_end.py: cannot run %s" % missing),
            ("a class taken with =, then no program", ["--class=Converts", "--class=SuiteOptions",
                                                        missing],
             "end_to_end.py: cannot run %s" % missing),
            ("no command", [], "end_to_end.py: no command to test"),
            ("an option after the command", [sys.executable, "--class", "Converts"],
             "end_to_end.py: --class after the command"),
        ]
        for what, args, said in cases:
            with self.subTest(what):
                status, stderr = self.driver(*args)
                self.assertEqual(status, 2, stderr)
                self.assertTrue(stderr.startswith(said), stderr)

    def test_classes_listed(self):
        status, _ = self.driver("--list-classes")
        self.assertEqual(status, 0)
        listed = subprocess.run([sys.executable, str(DRIVER), "--list-classes"],
                                capture_output=True, text=True, timeout=120).stdout.split()
        self.assertIn("SuiteOptions", listed)
        self.assertIn("Converts", listed)
