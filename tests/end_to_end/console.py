"""The messages on a console or terminal."""

import locale
import os
import pty
import shutil
import subprocess
import tempfile
import unittest

from . import harness
from .harness import (
    Folder, MESSAGE_FOLDERS, TERMINAL_ESCAPES, check_started, make_message_folder,
    on_terminal, screen_lines, without_reason
)


LOCALE_VARIABLES = ("LC_ALL", "LC_CTYPE", "LANG")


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
    folder.case.assertEqual(without_reason(errors), b"")
    folder.case.assertEqual(folder.snapshot_input(), before, "Romfile.COE changed")
    return got, status


class ConsoleMessages(unittest.TestCase):
    """On a terminal, or a Windows console, the letter in the messages reads
    as itself; anywhere else the bytes are the same whatever the locale."""

    def test_terminal_shows_the_letter_as_the_locale_reads_it(self):
        if harness.WINE is not None:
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
                    self.assertEqual(run_with_locale(folder, harness.PROGRAM, variables, terminal=True),
                                     (expected, status))

    def test_pipe_gets_the_bytes_whatever_the_locale(self):
        for variables in ({"LANG": "C.UTF-8"}, {"LC_ALL": "C.UTF-8"},
                          {"LANG": "da_DK.ISO-8859-1"}):
            for name in MESSAGE_FOLDERS:
                with self.subTest(locale=variables, message=name), Folder(self) as folder:
                    message, status = make_message_folder(folder, name)
                    self.assertEqual(run_with_locale(folder, harness.PROGRAM, variables, terminal=False),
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
            if terminal and harness.WINE is not None:
                continue  # under Wine its console decides what the terminal gets
            for name in MESSAGE_FOLDERS:
                with self.subTest(way=way, message=name), Folder(self) as folder:
                    message, status = make_message_folder(folder, name)
                    expected = in_utf8(message) if terminal else message
                    self.assertEqual(run_with_locale(folder, harness.PROGRAM, {"LANG": "C.UTF-8"},
                                                     terminal, input_terminal),
                                     (expected, status))

    def test_windows_console_shows_the_letter_in_every_code_page(self):
        # On a terminal, Wine gives the program a console and sends the
        # terminal what the console shows, in the terminal's locale.  The
        # program runs from the folder, as `romconv` would on Windows, after
        # chcp sets the console's code page; None: Wine's own.  The screen
        # shows the message once and nothing else.
        if harness.WINE is None:
            self.skipTest("not a Windows build run by Wine")
        if not locale_installed("C.UTF-8"):
            self.skipTest("Wine reads the terminal's locale, and C.UTF-8 is not installed")
        launcher, exe, rest = harness.WINE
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
