#!/usr/bin/python3
"""Tests of the page in a real browser: Chromium, WebKitGTK or Firefox ESR
(web/browsers.py says how each is driven) opens the built page from file://
and gives it files as a person would, by the file input or by a drop.  Each case
runs the console program on the same bytes in a fresh folder and checks that
the page shows its message, its warning and its exit status, draws the
listing it wrote (1,024 points, the words that are not five hex digits
marked), says in its own words what each line means for the file, offers
the listing exactly when the run finished, and saves the very same bytes
as a real download.  Beside those: files of 1 GiB and 3 GiB and the worst
one the page's slice must hold, a file the browser cannot read, the page
at a phone's widths, by keyboard, and what assistive technology gets of
it (axe-core, from web/node_modules, which web/build.sh installs).  Every
case also checks that the page made no request beyond its own file.

Usage: /usr/bin/python3 test_page.py [--engine ENGINE] [--wasm FILE] [--screenshot FILE] PAGE.html COMMAND [ARG...]
       /usr/bin/python3 test_page.py --measure PAGE.html COMMAND [ARG...]
  ENGINE is chromium (unless told), webkit or firefox.
  PAGE.html is the page that web/build.sh made; COMMAND runs the console
  program (a native build, or romconv.wasm through its runner), the one the
  page's results are compared with.
  --wasm FILE checks too that the page holds exactly that romconv.wasm.
  --screenshot FILE saves, besides, a picture of the page after it
  converted the example, and one at a phone's width as FILE-phone.png.
  --measure times the example, 1 GiB and 3 GiB in the page instead, in
  Chromium.
Needs python3-selenium and, for Chromium, chromium and chromium-driver; for
WebKitGTK, webkit2gtk-driver and xvfb; for Firefox, firefox-esr, Node.js
and the puppeteer-core that web/build.sh installs (Debian's packages but
that).  Without them it says so and exits with 77, which CTest counts as
skipped, or with 1 when CI is set.
"""

import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import browsers

ENGINE = "chromium"
PAGE = None
PROGRAM = []
SCREENSHOT = None
WASM = None
EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
EXAMPLE = (EXAMPLES / "Romfile.COE").read_bytes()
EXPECTED = (EXAMPLES / "Romfile.HEX.expected").read_bytes()
CONVERTED = b"Romfile.COE converted to Romfile.HEX \r\n"
WAIT = 30  # seconds for a run to show; one takes well under one


def example_lines():
    return EXAMPLE.split(b"\r\n")


def with_line(number, text):
    """The example with its line `number` (from 1) replaced."""
    lines = example_lines()
    lines[number - 1] = text
    return b"\r\n".join(lines)


def odd_word_example():
    """The example with one low part of a single digit: word 20 (the fourth
    of input line 6) is not five hex digits."""
    lines = example_lines()
    fields = lines[5].split(b",")
    fields[6] = b" 3"
    lines[5] = b",".join(fields)
    return b"\r\n".join(lines)


def too_short_example():
    """The header lines and the first 50 data lines."""
    return b"\r\n".join(example_lines()[:53]) + b"\r\n"


def utf16_example():
    return b"\xff\xfe" + EXAMPLE.decode("latin-1").encode("utf-16-le")


def tricky_words_example():
    """The example with four words that are not five hex digits: word 1 (at
    address 0, where a focus ring could cover the axis labels), word 20,
    which holds a quote, a backslash, an escape and a tab, and word 531,
    cut short by a NUL; one word a mark, so that a mark drawn at the count
    of marks so far is drawn at the wrong address."""
    lines = example_lines()
    fields = lines[3].split(b",")
    fields[1] = b" 4G0"
    lines[3] = b",".join(fields)
    fields = lines[5].split(b",")
    fields[6] = b"\x1b\t"
    fields[7] = b' 4"\\'
    lines[5] = b",".join(fields)
    fields = lines[69].split(b",")
    fields[5] = b" 4\x000"
    lines[69] = b",".join(fields)
    return b"\r\n".join(lines)


def lower_case_example():
    """The example in lower case: every word five hex digits, a-f among them."""
    return EXAMPLE.lower()


def utf16_without_mark_example():
    return EXAMPLE.decode("latin-1").encode("utf-16-le")


def big_endian_utf16_without_mark_example():
    """The NUL before every other byte: the program reads it byte for byte
    too, and says so."""
    return EXAMPLE.decode("latin-1").encode("utf-16-be")


def odd_words_example(count):
    """The example with its first `count` words not five hex digits: each
    high part "4G0" (the last line's last one before its semicolon)."""
    lines = example_lines()
    for address in range(count):
        fields = lines[3 + address // 8].split(b",")
        fields[2 * (address % 8) + 1] = re.sub(rb"[0-9A-F]{3}", b"4G0", fields[2 * (address % 8) + 1], count=1)
        lines[3 + address // 8] = b",".join(fields)
    return b"\r\n".join(lines)


def worst_at_the_bound():
    """The most a run reads: UTF-16 behind its mark, every line of the 131
    that count 254 characters and CR LF, the last word of the last data line
    in its last characters, and a 132nd line the program reads too; then
    more that must not matter."""
    lines = example_lines()[:131]
    padded = [lines[0].ljust(254, b"x"), lines[1].ljust(254, b"x"), lines[2].ljust(254, b"x")]
    for line in lines[3:]:
        head, _, last = line.rpartition(b",")
        # The last field's last three characters are the word's high part:
        # spaces go in front of them.
        padded.append(head + b"," + last.rjust(254 - len(head) - 1))
    assert all(len(line) == 254 for line in padded)
    text = b"\r\n".join(padded + [b"y" * 254]) + b"\r\n"
    return b"\xff\xfe" + text.decode("latin-1").encode("utf-16-le") + b"more, " * 20000


def readme_meanings():
    """README's Messages table: the message, its meaning and its exit status
    in each row, links as their text, code marks and pointers to README's
    other sections left off, and a pattern of the lines the row stands for
    (its first code span, with n, m, name and "word" standing for what a run
    puts there)."""
    readme = (EXAMPLES.parent / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Messages\n", 1)[1].split("\n#", 1)[0]
    rows = []
    for line in section.splitlines():
        if not line.startswith("| `"):
            continue
        cells = [cell.strip() for cell in re.split(r"(?<!\\)\|", line)[1:-1]]
        message = re.match(r"`([^`]*)`", cells[0]).group(1)
        pattern = " ".join({"n": r"\d+", "m": r"\d+", "name": ".*", '"word"': '".*'}.get(part, re.escape(part))
                           for part in message.split(" "))
        # The page carries none of README's other sections: a pointer to
        # them, " (see [Input](#...))", is left off.
        cells = [re.sub(r" \(see \[[^\]]*\]\(#[^)]*\)(?: and \[[^\]]*\]\(#[^)]*\))*\)", "", cell)
                 for cell in cells]
        assert not any("](#" in cell for cell in cells), "a pointer to a section in another form: %s" % cells
        plain = [re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", cell).replace("`", "") for cell in cells]
        rows.append({"message": plain[0], "meaning": plain[1], "status": plain[2], "pattern": pattern})
    return rows


def readme_meanings_of(line):
    """The meanings README gives a line the program wrote."""
    return [row["meaning"] for row in readme_meanings() if re.fullmatch(row["pattern"], line)]


def word_shown(word):
    """A word as the page names it: printable ASCII but " and \\ as it
    stands, any other byte as \\xHH, upper-case digits."""
    return "".join(chr(byte) if 0x20 <= byte < 0x7F and byte not in b'"\\' else "\\x%02X" % byte
                   for byte in word)


def shown(stream):
    """The text the page shows for a message's bytes: its line end left off,
    0x8F as the letter it is on the consoles the messages are written for,
    printable ASCII as it stands and any other byte as \\xHH."""
    text = ""
    for byte in stream.rstrip(b"\r\n"):
        if byte == 0x8F:
            text += "\u00c5"
        elif byte == 0x0A:
            text += "\n"
        elif 0x20 <= byte < 0x7F:
            text += chr(byte)
        else:
            text += "\\x%02X" % byte
    return text


# The phones the page is tried on: width and height in CSS pixels.
PHONES = ((320, 568), (375, 667), (414, 896))


def odd_lines(listing):
    """The lines of Romfile.COE that the listing's odd words come from."""
    return sorted({4 + address // 8 for address in odd_addresses(listing)})


def line_list(lines):
    """The lines as the page lists them: "4, 6 and 70", and past ten the
    first ten and how many more."""
    if len(lines) > 10:
        return "%s and %d more, listed under the plot" % (", ".join(map(str, lines[:10])), len(lines) - 10)
    return str(lines[0]) if len(lines) == 1 else "%s and %d" % (", ".join(map(str, lines[:-1])), lines[-1])


def odd_addresses(listing):
    """The addresses of the words in a listing that are not five hex digits."""
    words = listing.split(b"\r\n")[:-1]
    hex_digits = set(b"0123456789ABCDEFabcdef")
    return [address for address, word in enumerate(words)
            if len(word) != 5 or not set(word) <= hex_digits]


def overlap(one, other):
    """Whether two boxes (left, right, top, bottom) share any area."""
    return (one["left"] < other["right"] and other["left"] < one["right"]
            and one["top"] < other["bottom"] and other["top"] < one["bottom"])


def luminance(colour):
    """The relative luminance of a CSS rgb() colour."""
    channels = [int(part) / 255 for part in re.findall(r"\d+", colour)[:3]]
    linear = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]


def contrast(one, other):
    return (max(one, other) + 0.05) / (min(one, other) + 0.05)


class Reference:
    """What the console program does with `data` as Romfile.COE, in a fresh
    folder that holds only it."""

    def __init__(self, data, path=None):
        """`path` names a file to link in instead of `data` (a large one)."""
        with tempfile.TemporaryDirectory() as folder:
            if path is None:
                Path(folder, "Romfile.COE").write_bytes(data)
            else:
                os.link(path, Path(folder, "Romfile.COE"))
            run = subprocess.run(PROGRAM, cwd=folder, capture_output=True, timeout=60)
            self.status = run.returncode
            self.stdout = run.stdout
            self.stderr = run.stderr
            listing = Path(folder, "Romfile.HEX")
            self.listing = listing.read_bytes() if listing.exists() else None
        self.finished = self.status in (0, 2)


class PageTest(unittest.TestCase):
    maxDiff = None
    """One browser for all the cases; each case opens the page afresh."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="romconv-page-"))
        cls.browser = browsers.start(ENGINE, cls.scratch)
        cls.page_url = Path(PAGE).resolve().as_uri()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.open_page()

    def tearDown(self):
        self.check_no_request()

    # --- driving the page -------------------------------------------------
    def open_page(self):
        """Opens the page afresh."""
        self.browser.open(self.page_url)
        self.wait_for(lambda: self.body("data-state") == "ready", "the page to load its program")
        self.runs = 0

    def script(self, body, *arguments):
        return self.browser.script(body, *arguments)

    def body(self, attribute):
        return self.script("return document.body.getAttribute(arguments[0])", attribute)

    def text(self, element_id):
        """The element's text as it is rendered (innerText)."""
        return self.script("return document.getElementById(arguments[0]).innerText", element_id)

    def displayed(self, element_id):
        """Whether the element takes up room on the page and is not hidden."""
        return self.script("""
            const element = document.getElementById(arguments[0]);
            return element.getClientRects().length > 0 && getComputedStyle(element).visibility !== "hidden";
        """, element_id)

    def count(self, selector):
        return self.script("return document.querySelectorAll(arguments[0]).length", selector)

    def wait_for(self, condition, what):
        deadline = time.monotonic() + WAIT
        while not condition():
            if time.monotonic() > deadline:
                self.fail("waited %d s in %s for %s" % (WAIT, self.browser.name, what))
            time.sleep(0.05)

    def wait_for_run(self):
        self.runs += 1
        self.wait_for(lambda: self.body("data-runs") == str(self.runs), "run %d to show" % self.runs)

    def file_named(self, name, data):
        folder = Path(tempfile.mkdtemp(dir=self.scratch, prefix="input-"))
        path = folder / name
        path.write_bytes(data)
        return path

    def pick(self, name, data):
        """Picks a file through the page's file input, as a person would."""
        self.browser.pick("pick", self.file_named(name, data))
        self.wait_for_run()

    def drop(self, name, data):
        """Drops a file on the page, as from a file manager."""
        self.browser.drop("drop", self.file_named(name, data))
        self.wait_for_run()

    # --- what the page shows ----------------------------------------------
    def check_shows(self, reference, name, data):
        """The page shows what the console program said and did with the
        same bytes, says under each line what it means for the file in its
        own words, offers its listing when the run finished and draws it."""
        self.assertEqual(self.text("file-name"), name)
        self.assertEqual(self.text("message"), shown(reference.stdout))
        if reference.stderr:
            self.assertTrue(self.displayed("warning-row"), "no warning shown")
            self.assertEqual(self.text("warning"), shown(reference.stderr))
        else:
            self.assertFalse(self.displayed("warning-row"), "a warning shown for a run without one")
        self.assertIn("(exit status %d)" % reference.status, self.text("status"))
        # The hint about UTF-16 without a byte-order mark, exactly when the
        # listing is empty words from such a file.
        utf16 = len(data) >= 4 and (all(data[i] == 0 for i in range(1, min(len(data), 512) & ~1, 2))
                                    or all(data[i] == 0 for i in range(0, min(len(data), 512) & ~1, 2)))
        empty = reference.listing is not None and set(reference.listing.split(b"\r\n")[:-1]) == {b""}
        hint = reference.finished and empty and utf16
        self.assertEqual(self.displayed("hint"), hint)
        for stream, where in ((reference.stdout, "message-meaning"), (reference.stderr, "warning-meaning")):
            said = self.script("return [...document.querySelectorAll(arguments[0])].map((p) => p.textContent)",
                               "#%s p" % where)
            # Under each line the page's own words, but under the word
            # warning that the hint stands for.
            lines = [line for line in (shown(stream).split("\n") if stream else [])
                     if not (hint and line.startswith(("ADVARSEL! ORD ", "ADVARSEL! INDFIL LIGNER UTF-16")))]
            self.assertEqual(len(said), len(lines), "the page's words under %r: %s" % (lines, said))
            for line, words in zip(lines, said):
                meaning = readme_meanings_of(line)
                self.assertEqual(len(meaning), 1, "README has no one meaning for %r" % line)
                self.assertNotIn(meaning[0], words, "README's meaning of %r, not the page's words" % line)
                word = re.match(r"ADVARSEL! ORD (\d+) FRA LINJE (\d+) ", line)
                if word:
                    # Which word, which line of the file, and what to do.
                    self.assertTrue(words.startswith("Word %s of the listing (line %s of Romfile.HEX) comes from "
                                                     "line %s of your file and is not five hex digits"
                                                     % (word[1], word[1], word[2])), words)
                    lines = odd_lines(reference.listing) if reference.finished else []
                    if len(lines) > 1:
                        self.assertIn("Correct lines %s of your file" % line_list(lines), words)
                    else:
                        self.assertIn("Correct line %s of your file" % word[2], words)
                failed = re.match(r"FEJL! FORKERT FORMAT I INDFIL, LINJE (\d+)$", line)
                if failed:
                    self.assertTrue(words.startswith("Line %s of your file " % failed[1]), words)
                    self.assertIn("Correct line %s " % failed[1], words)
        self.check_own_words()
        self.check_picker(name)
        plot = self.count("#plot .word")
        if not reference.finished:
            self.assertFalse(self.displayed("save"), "a listing offered after a failed run")
            self.assertFalse(self.displayed("save-where"), "the save hint shown after a failed run")
            self.assertFalse(self.displayed("plot-section"))
            self.assertEqual(plot, 0)
            return
        self.assertTrue(self.displayed("save"), "no listing offered after a finished run")
        # Beside the button, where to put the listing and under what name.
        self.assertTrue(self.displayed("save-where"), "no save hint beside the button")
        self.assertTrue(self.text("save-where").startswith("Save it as Romfile.HEX in your design's folder"),
                        self.text("save-where"))
        self.assertEqual(plot, 1024)
        # The marks are focused below, as the Tab key would: in a page that
        # has lost the focus to the browser's own windows no focus event comes.
        self.assertTrue(self.script("return document.hasFocus()"), "the page has not got the focus")
        drawn = self.script("""
            const note = document.getElementById("plot-note");
            const stops = () => [...document.querySelectorAll("#plot [tabindex='0']")].map(
                (mark) => Number(mark.dataset.address));
            const first = stops();
            const marks = [...document.querySelectorAll("#plot .word.odd")].map((mark) => {
                const bar = mark.querySelector(".bar");
                mark.focus();
                return { address: Number(mark.dataset.address), role: mark.getAttribute("role"),
                         tabindex: mark.getAttribute("tabindex"), label: mark.getAttribute("aria-label"),
                         title: mark.querySelector("title").textContent, note: note.textContent,
                         x: Number(bar.getAttribute("x")) + Number(bar.getAttribute("width")) / 2 };
            });
            const points = [...document.querySelectorAll("#plot circle.word")].map(
                (point) => [ Number(point.dataset.address), Number(point.getAttribute("cx")) ]);
            const listed = [...document.querySelectorAll("#odd-list li")].map((item) => item.textContent);
            return { marks, points, listed, first, last: stops() };
        """)
        words = reference.listing.split(b"\r\n")[:-1]
        want = odd_addresses(reference.listing)
        self.assertEqual([mark["address"] for mark in drawn["marks"]], want)
        names = ['Line %d of your file, word %d: "%s", not five hex digits (word %d of the listing, address %03X)'
                 % (4 + address // 8, address % 8 + 1, word_shown(words[address]), address + 1, address)
                 for address in want]
        self.assertEqual(drawn["listed"], names)
        for mark, name in zip(drawn["marks"], names):
            # Named for assistive technology, and the plot's Tab stop once
            # it had the focus.
            self.assertEqual((mark["role"], mark["tabindex"], mark["label"], mark["title"], mark["note"]),
                             ("img", "0", name, name, name))
        # The plot is one Tab stop: the first mark, then the last focused.
        self.assertEqual((drawn["first"], drawn["last"]), (want[:1], want[-1:]))
        # Each mark stands at its word's address, where a point would be.
        points = drawn["points"]
        if len(points) >= 2:
            (a0, x0), (a1, x1) = points[0], points[-1]
            for mark in drawn["marks"]:
                self.assertAlmostEqual(mark["x"], x0 + (mark["address"] - a0) * (x1 - x0) / (a1 - a0), places=3,
                                       msg="the mark of the word at address %d" % mark["address"])

    # Words of the console, which the page's reader does not see.
    CONSOLE_WORDS = re.compile(r"standard (?:error|output|input)|\bstd(?:err|out|in)\b|\bpipes?\b|\bconsole\b"
                               r"|\bterminal\b|\bexit status\b", re.IGNORECASE)
    # What points to a part of README that the page does not hold.
    SECTION_REFERENCES = re.compile(r"\bsee (?:Input|Output)\b|Cases that are hard to guess|\(see ", re.IGNORECASE)

    def check_own_words(self):
        """The page speaks to its reader in its own words: outside the
        details no word of the console (but the one exit status of the run,
        in its outcome), and nowhere a pointer to a section it lacks."""
        outside, status, everything = self.script("""
            const outside = [...document.querySelector("main").children]
                .filter((element) => element.tagName !== "DETAILS" && !element.matches(".for-assistive-technology"))
                .map((element) => element.innerText).join("\\n");
            return [ outside, document.getElementById("status").innerText,
                     document.querySelector("main").textContent ];
        """)
        self.assertLessEqual(len(self.CONSOLE_WORDS.findall(status)), 1, status)
        self.assertEqual(self.CONSOLE_WORDS.findall(outside.replace(status, "", 1)), [], outside)
        self.assertEqual(self.SECTION_REFERENCES.findall(everything), [])

    def check_picker(self, name):
        """After a run the file input holds the file converted, however it
        was given, and its label invites the next one."""
        held = self.script("""
            const pick = document.getElementById("pick");
            return [ [...pick.files].map((file) => file.name), document.getElementById("pick-label").textContent ];
        """)
        self.assertEqual(held, [[name], "Pick another file"])

    def saved_listing(self):
        """Clicks the save button and returns the bytes of the download."""
        downloads = self.browser.downloads
        before = set(downloads.iterdir())
        self.browser.click("save")
        saved = downloads / "Romfile.HEX"
        # A browser writes to a file of its own first (.crdownload, .part)
        # and gives it the name when it is whole.
        self.wait_for(lambda: set(downloads.iterdir()) - before == {saved} and saved.stat().st_size > 0,
                      "the download of Romfile.HEX")
        data = saved.read_bytes()
        saved.unlink()
        return data

    def check_run(self, name, data, give=None):
        """Gives the page `data` as a file called `name` (by `give`, a pick
        unless told) and checks it against the console program's run."""
        reference = Reference(data)
        (give or self.pick)(name, data)
        self.check_shows(reference, name, data)
        if reference.finished:
            self.assertEqual(self.saved_listing(), reference.listing)
        return reference

    def check_no_request(self):
        """Nothing asked for anything but the page's own file, and nothing
        was refused (a refusal would be a request the policy stopped)."""
        urls = self.browser.requests()
        self.assertTrue(set(urls) <= {self.page_url}, "requests made: %s" % urls)
        said = self.browser.console()
        if said is not None:
            self.assertEqual(said, [], "the browser's console")
        self.assertEqual(self.script("return performance.getEntriesByType('resource').length"), 0)

    # --- the cases ----------------------------------------------------------
    def test_holds_the_module(self):
        """The page holds the module it was built from, byte for byte."""
        if WASM is None:
            self.skipTest("no --wasm given")
        inlined = self.script("return document.getElementById('romconv-wasm').textContent").strip()
        self.assertEqual(base64.b64decode(inlined, validate=True), Path(WASM).read_bytes())

    def test_example(self):
        reference = Reference(EXAMPLE)
        self.assertEqual((reference.status, reference.stdout, reference.listing), (0, CONVERTED, EXPECTED))
        self.pick("Romfile.COE", EXAMPLE)
        self.check_shows(reference, "Romfile.COE", EXAMPLE)
        self.assertEqual(self.text("message"), "Romfile.COE converted to Romfile.HEX ")
        self.assertEqual(self.saved_listing(), EXPECTED)
        if SCREENSHOT:
            self.script("window.scrollTo(0, 0)")
            self.browser.screenshot(SCREENSHOT)
            # And at a phone's width, beside it: SHOT-phone.png.
            try:
                self.browser.width(375, 860)
                self.script("window.scrollTo(0, 0)")
                self.wait_for(lambda: self.script(
                    "return document.getElementById('plot').getBoundingClientRect().right <= innerWidth"),
                    "the plot drawn at the phone's width")
                shot = Path(SCREENSHOT)
                self.browser.screenshot(shot.with_name(shot.stem + "-phone" + shot.suffix))
            finally:
                self.browser.full_width()

    def test_inputs(self):
        """Whatever the file's name, it is Romfile.COE to the program."""
        cases = [
            ("another name", "rom_v2.coe", EXAMPLE),
            ("a word that is not five hex digits", "Romfile.COE", odd_word_example()),
            ("a malformed line", "Romfile.COE", with_line(10, b"no separators here")),
            ("too short", "Romfile.COE", too_short_example()),
            ("UTF-16 with its byte-order mark", "Romfile.COE", utf16_example()),
            ("UTF-16 without a byte-order mark", "Romfile.COE", utf16_without_mark_example()),
            ("words with a quote, a backslash, control bytes, a NUL; one at address 0", "Romfile.COE",
             tricky_words_example()),
            ("lower-case hex digits", "Romfile.COE", lower_case_example()),
            ("the most a run can read: UTF-16, 131 lines of 254 characters, the last word at the end",
             "Romfile.COE", worst_at_the_bound()),
        ]
        for what, name, data in cases:
            with self.subTest(what):
                self.open_page()
                self.check_run(name, data)
                self.check_no_request()

    def test_cases_say_what_they_should(self):
        """The inputs above are the cases they are named for."""
        self.assertEqual(Reference(with_line(10, b"no separators here")).stdout,
                         b"FEJL! FORKERT FORMAT I INDFIL, LINJE 10\r\n")
        self.assertEqual(Reference(too_short_example()).stdout, b"FEJL! INDFIL ER FOR KORT\r\n")
        odd = Reference(odd_word_example())
        self.assertTrue(odd.finished)
        self.assertTrue(odd.stderr.startswith(b'ADVARSEL! ORD 20 FRA LINJE 6 '), odd.stderr)
        self.assertEqual(odd_addresses(odd.listing), [19])
        self.assertEqual(Reference(utf16_example()).listing, EXPECTED)
        tricky = Reference(tricky_words_example())
        self.assertEqual((tricky.status, odd_addresses(tricky.listing)), (2, [0, 19, 530]))
        self.assertEqual(tricky.listing.split(b"\r\n")[530], b"4")
        self.assertIn(b"\t", tricky.listing.split(b"\r\n")[19])
        lower = Reference(lower_case_example())
        self.assertEqual((lower.status, lower.stderr, lower.listing), (0, b"", EXPECTED.lower()))
        self.assertEqual(Reference(worst_at_the_bound()).listing, EXPECTED)
        self.assertEqual(Reference(utf16_without_mark_example()).listing, b"\r\n" * 1024)
        big_endian = Reference(big_endian_utf16_without_mark_example())
        self.assertEqual((big_endian.status, big_endian.listing), (2, b"\r\n" * 1024))
        self.assertIn(b"\r\nADVARSEL! INDFIL LIGNER UTF-16 UDEN BOM: ", big_endian.stderr)
        for count in (16, 17, 1024):
            odd = Reference(odd_words_example(count))
            self.assertEqual((odd.status, odd_addresses(odd.listing)), (2, list(range(count))))

    def test_any_size(self):
        """A file of any size converts as on the console, and the page
        reads of it only what the program can read: the example followed by
        nothing that matters up to 1 GiB and 3 GiB (sparse files)."""
        for size in (1 << 30, 3 << 30):
            with self.subTest(size=size):
                self.open_page()
                path = self.file_named("Romfile.COE", EXAMPLE)
                with open(path, "r+b") as big:
                    big.truncate(size)
                reference = Reference(None, path)
                self.browser.pick("pick", path)
                self.wait_for_run()
                self.check_shows(reference, "Romfile.COE", EXAMPLE)
                self.assertEqual(self.saved_listing(), EXPECTED)
                path.unlink()

    def test_unreadable_file(self):
        """A file the browser cannot read (gone from disk since it was
        picked: Firefox reads a file changed since, WebKit and Chromium
        refuse it) gets a plain sentence with its name and the browser's
        reason, and no raw exception; nothing of the run before it stays
        beside it."""
        path = self.file_named("changed.coe", odd_word_example())
        self.script("""
            const pick = document.getElementById("pick");
            pick.addEventListener("change", () => { window.kept = pick.files[0]; });
        """)
        self.browser.pick("pick", path)
        self.wait_for_run()
        self.assertEqual(self.text("message"), shown(CONVERTED))
        self.assertTrue(self.displayed("warning-row"))
        path.unlink()
        self.script("""
            const given = new DataTransfer();
            given.items.add(window.kept);
            document.dispatchEvent(new DragEvent("drop", { dataTransfer: given, cancelable: true }));
        """)
        self.wait_for_run()
        status = self.text("status")
        self.assertTrue(status.startswith('The browser could not read the file "changed.coe", so nothing was converted.'),
                        status)
        # The reason is the browser's own, its own full stop left off: the
        # sentence has one.
        self.assertRegex(status, r"The browser's reason: [A-Z][A-Za-z]*Error: .*[^.\s]\. Check that the file ")
        self.assertNotRegex(status, r"\.\s*\.")
        # The first run's message, its warning and what they meant went
        # with that run.
        self.assertEqual(self.text("message"), "")
        self.assertEqual(self.count("#message-meaning p"), 0)
        self.assertFalse(self.displayed("warning-row"))
        self.assertFalse(self.displayed("save"))
        self.assertFalse(self.displayed("plot-section"))

    def split_words(self):
        """The words of the page's visible text that are split over lines
        (a hyphen may end a line), and how much wider than the window the
        page is."""
        return self.script("""
            const split = [];
            const range = document.createRange();
            const walker = document.createTreeWalker(document.querySelector("main"), NodeFilter.SHOW_TEXT);
            for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
                const parent = node.parentElement;
                // What a closed <details> holds is not shown: Firefox still
                // gives it boxes, which checkVisibility() sees through.
                if (!parent.checkVisibility() || parent.getClientRects().length === 0
                        || parent.closest(".for-assistive-technology"))
                    continue;
                for (const word of node.data.matchAll(/[^\\s-]+/g)) {
                    range.setStart(node, word.index);
                    range.setEnd(node, word.index + word[0].length);
                    const lines = new Set([...range.getClientRects()].filter((rect) => rect.width > 0)
                                              .map((rect) => Math.round(rect.bottom)));
                    if (lines.size > 1)
                        split.push(word[0]);
                }
            }
            return [ split, document.documentElement.scrollWidth - document.documentElement.clientWidth ];
        """)

    def test_phone_width(self):
        """At a phone's width no word is split inside, the page is no wider
        than the window, and the plot's labels are 10 CSS px or more, inside
        the plot and clear of each other."""
        try:
            for width in (320, 400, 500):
                with self.subTest(width=width):
                    self.browser.width(width, 800)
                    self.open_page()
                    self.script("document.getElementById('messages').open = true")
                    reference = Reference(tricky_words_example())
                    self.pick("Romfile.COE", tricky_words_example())
                    self.check_shows(reference, "Romfile.COE", tricky_words_example())
                    self.assertEqual(self.split_words(), [[], 0])
                    plot = self.script("""
                        const plot = document.getElementById("plot");
                        const box = document.getElementById("plot-box").getBoundingClientRect();
                        const labels = [...document.querySelectorAll("#plot-labels .label")].map((text) => {
                            const at = text.getBoundingClientRect();
                            return { size: parseFloat(getComputedStyle(text).fontSize),
                                     left: at.left, right: at.right, top: at.top, bottom: at.bottom };
                        });
                        return { height: plot.getBoundingClientRect().height, left: box.left, right: box.right, top: box.top,
                                 bottom: box.bottom, labels };
                    """)
                    self.assertGreaterEqual(plot["height"], 150)
                    labels = plot["labels"]
                    self.assertGreaterEqual(len(labels), 6)
                    for label in labels:
                        self.assertGreaterEqual(label["size"], 10)
                        self.assertTrue(plot["left"] <= label["left"] and label["right"] <= plot["right"]
                                        and plot["top"] <= label["top"] and label["bottom"] <= plot["bottom"],
                                        "a label outside the plot: %s" % label)
                    for i, one in enumerate(labels):
                        for other in labels[i + 1:]:
                            self.assertFalse(overlap(one, other), "labels overlap: %s %s" % (one, other))
        finally:
            self.browser.full_width()

    def cut_off(self):
        """The elements shown whose content is wider than their box, which
        then hides it or scrolls it sideways (but what is read out only, and
        the file input, which shortens a long name as its engine does: the
        page shows the whole of it beside File)."""
        return self.script("""
            const cut = [];
            for (const element of document.querySelectorAll("main *")) {
                if (!(element instanceof HTMLElement) || !element.checkVisibility()
                        || element.closest(".for-assistive-technology, thead") || element.id === "pick")
                    continue;
                if (element.scrollWidth > element.clientWidth + 1
                        && getComputedStyle(element).overflowX !== "visible")
                    cut.push((element.id || element.tagName) + ": " + element.scrollWidth + " in " + element.clientWidth);
            }
            return cut;
        """)

    def test_narrow_widths(self):
        """At a phone's widths and the narrowest that shows the table of
        messages in columns, before a run and after one (three odd words,
        and 1024), with every <details> closed and open: no word split
        inside, nothing wider than the window, nothing cut off or scrolled
        sideways, and nothing that axe-core finds; after a run the save
        button begins within a phone's screen (568 px) of the message.  A
        file name too long for the line is split, not cut off."""
        runs = (("before a run", None), ("three odd words", tricky_words_example()),
                ("1024 odd words", utf16_without_mark_example()))
        try:
            # And 641 px, the narrowest that shows the table of messages in
            # its three columns.
            for width in (320, 375, 414, 500, 641):
                self.browser.width(width, 800)
                for what, data in runs:
                    self.open_page()
                    if data is not None:
                        self.pick("Romfile.COE", data)
                        below = self.script("""
                            const top = (id) => document.getElementById(id).getBoundingClientRect().top;
                            return top("save") - top("message");
                        """)
                        with self.subTest(width=width, run=what):
                            self.assertLessEqual(below, 568, "the save button, below the message's top")
                    for details in ("closed", "open"):
                        self.script("for (const details of document.querySelectorAll('details')) "
                                    "details.open = arguments[0]", details == "open")
                        with self.subTest(width=width, run=what, details=details):
                            self.assertEqual(self.split_words(), [[], 0])
                            self.assertEqual(self.cut_off(), [])
                            self.assertEqual(self.axe(), [[], []])
            # A file's name longer than the line is split rather than cut off.
            name = "the_rom_image_of_the_board_as_it_was_on_the_day_it_shipped.coe"
            self.browser.width(320, 800)
            self.open_page()
            self.pick(name, EXAMPLE)
            self.assertEqual(self.text("file-name"), name)
            self.assertEqual((self.cut_off(), self.split_words()[1]), ([], 0))
        finally:
            self.browser.full_width()

    def axe(self):
        """What axe-core finds on the page as it stands: its violations and
        what it leaves for review, each with the elements it names."""
        source = (Path(__file__).resolve().parent / "node_modules" / "axe-core" / "axe.min.js")
        self.assertTrue(source.is_file(), "no %s: web/build.sh installs it (npm ci)" % source)
        if not self.script("return typeof axe !== 'undefined'"):
            self.script(source.read_text(encoding="utf-8") + "\nreturn true;")
        return self.script("""
            return axe.run(document, { resultTypes: [ "violations", "incomplete" ] }).then((found) => (
                [ "violations", "incomplete" ].map((kind) => found[kind].map(
                    (rule) => rule.id + ": " + rule.nodes.map((node) => node.target.join(" ") + " "
                        + node.any.concat(node.all, node.none).map((check) => check.message).join(" ")).join(", ")))));
        """)

    def test_assistive_technology(self):
        """axe-core finds nothing before a run or after one; the result is
        said once, in reading order, by the one live region, without the
        labels or the button; the focus ring of a mark covers no label; a
        mark stands apart from the points (3:1) and the ground."""
        self.assertEqual(self.axe(), [[], []])
        self.script("""
            window.said = [];
            window.working = [];
            const working = document.getElementById("working");
            new MutationObserver(() => { if (!working.hidden) window.working.push(working.textContent); })
                .observe(working, { attributes: true, childList: true });
            const region = document.getElementById("announce");
            new MutationObserver(() => { if (region.textContent !== "") window.said.push(region.textContent); })
                .observe(region, { childList: true, characterData: true, subtree: true });
        """)
        data = tricky_words_example()
        reference = Reference(data)
        self.pick("Romfile.COE", data)
        self.check_shows(reference, "Romfile.COE", data)
        self.script("document.getElementById('messages').open = true")
        self.assertEqual(self.axe(), [[], []])
        # The page said at once that it was working on the file.
        self.assertEqual(self.script("return window.working"), ["Converting Romfile.COE\u2026"])
        said = self.script("return window.said")
        self.assertEqual(said, [" ".join([self.text("status"), shown(reference.stdout),
                                          shown(reference.stderr)])])
        live = self.script("""
            return [...document.querySelectorAll("[aria-live], [role=status], [role=alert], [role=log]")]
                .map((element) => element.id);
        """)
        self.assertEqual(live, ["announce"])
        ring = self.script("""
            const mark = document.querySelector("#plot .odd[data-address='0']");
            mark.focus();
            const ring = mark.querySelector(".ring");
            const box = ring.getBoundingClientRect();
            return { shown: getComputedStyle(ring).stroke !== "none",
                     outline: getComputedStyle(mark).outlineStyle,
                     box: { left: box.left, right: box.right, top: box.top, bottom: box.bottom },
                     labels: [...document.querySelectorAll("#plot-labels .label")].map((text) => {
                         const at = text.getBoundingClientRect();
                         return { left: at.left, right: at.right, top: at.top, bottom: at.bottom };
                     }) };
        """)
        self.assertTrue(ring["shown"], "no focus ring on the mark at address 0")
        self.assertEqual(ring["outline"], "none")
        for label in ring["labels"]:
            self.assertFalse(overlap(ring["box"], label), "the focus ring covers a label: %s" % label)
        colours = self.script("""
            const fill = (selector) => getComputedStyle(document.querySelector(selector)).fill;
            return [ fill("#plot .odd .bar"), fill("#plot circle.word"),
                     getComputedStyle(document.getElementById("plot")).backgroundColor ];
        """)
        mark, point, ground = (luminance(colour) for colour in colours)
        self.assertGreaterEqual(contrast(mark, point), 3, colours)
        self.assertGreaterEqual(contrast(mark, ground), 3, colours)
        self.assertGreaterEqual(contrast(point, ground), 3, colours)

    def test_meanings_are_readme_s(self):
        """The page's table of meanings is README's Messages table, row for
        row, in the same words."""
        rows = self.script("""
            return [...document.querySelectorAll("#meanings-body tr")].map(
                (row) => [...row.cells].map((cell) => cell.textContent));
        """)
        self.assertEqual(rows, [[row["message"], row["meaning"], row["status"]] for row in readme_meanings()])

    def roles(self, selector):
        """The roles that the engine gives assistive technology for the
        elements `selector` picks out, as its driver tells them; None in
        Firefox, whose driver here does not."""
        if self.browser.name == "Firefox ESR":
            return None
        return [element.aria_role for element in self.browser.driver.find_elements("css selector", selector)]

    def test_table_of_messages_on_a_phone(self):
        """At 320 px, where the table's rows are blocks, each cell is shown
        under its own column's name, and the header row is still the
        table's header row for assistive technology: hidden from the eye
        only, its cells column headers."""
        try:
            self.browser.width(320, 568)
            self.open_page()
            self.script("document.getElementById('messages').open = true")
            table = self.script("""
                const table = document.querySelector("#messages table");
                const headers = [...table.querySelectorAll("thead > tr > *")].map((cell) => {
                    const style = getComputedStyle(cell);
                    return { tag: cell.tagName, scope: cell.getAttribute("scope"), text: cell.textContent,
                             boxed: cell.getClientRects().length > 0, visibility: style.visibility };
                });
                const roles = [ table, table.tHead, table.tHead.rows[0], ...table.tHead.rows[0].cells ]
                    .map((element) => element.getAttribute("role"));
                const hidden = [...table.querySelectorAll("thead, thead *")]
                    .some((element) => element.closest("[aria-hidden=true]") !== null);
                // The name shown before each cell: Firefox gives attr() as
                // it stands, the others the text it stands for.
                const names = [...document.querySelectorAll("#meanings-body tr")].map((row) => [...row.cells].map(
                    (cell) => {
                        const before = getComputedStyle(cell, "::before");
                        const content = before.content.replace(/attr\(([\w-]+)\)/g,
                            (all, name) => JSON.stringify(cell.getAttribute(name) ?? ""));
                        const text = [...content.matchAll(/"([^"]*)"/g)].map((part) => part[1]).join("");
                        return before.display === "none" ? null : text;
                    }));
                return { headers, roles, hidden, names, layout: getComputedStyle(table.tBodies[0].rows[0]).display };
            """)
            columns = ["Message", "Meaning", "Exit status"]
            self.assertEqual(table["layout"], "block", "the rows are not blocks at 320 px")
            self.assertEqual(table["headers"], [{"tag": "TH", "scope": "col", "text": column, "boxed": True,
                                                 "visibility": "visible"} for column in columns])
            self.assertEqual((table["roles"], table["hidden"]), ([None] * 6, False))
            self.assertEqual(table["names"], [columns] * len(readme_meanings()))
            roles = self.roles("#messages thead tr, #messages thead th")
            if roles is not None:
                self.assertEqual(roles, ["row"] + ["columnheader"] * 3)
        finally:
            self.browser.full_width()

    def test_drop(self):
        self.check_run("dropped.coe", EXAMPLE, give=self.drop)
        self.assertEqual(self.saved_listing(), EXPECTED)

    def test_one_file_after_another(self):
        """Each file picked is a run of its own: nothing of the one before
        is left, a listing offered before included."""
        self.check_run("Romfile.COE", EXAMPLE)
        self.check_run("broken.coe", with_line(7, b""))
        self.check_run("odd.coe", odd_word_example())
        self.check_run("Romfile.COE", EXAMPLE, give=self.drop)

    def test_keyboard(self):
        """The file input is the first stop of the Tab key, and the save
        button is reachable by it after a run."""
        def tab_to():
            self.browser.tab()
            return self.script("return document.activeElement.id")
        self.assertEqual(tab_to(), "pick")
        self.pick("Romfile.COE", EXAMPLE)
        self.assertEqual(tab_to(), "save")

    def focused(self):
        """What has the focus: a mark of the plot by its address, an element
        by its id, a <details>'s summary by the details' id."""
        return self.script("""
            const at = document.activeElement;
            if (at.dataset.address !== undefined)
                return "mark " + at.dataset.address;
            return at.tagName === "SUMMARY" ? at.parentElement.id + " summary" : at.id;
        """)

    def test_plot_by_keyboard(self):
        """The plot is one stop of the Tab key: the arrow keys, Home and End
        go from mark to mark, each named as it is reached, and the Tab key
        comes back to the mark it left."""
        data = tricky_words_example()
        self.pick("Romfile.COE", data)
        self.script("document.getElementById('save').focus()")
        self.browser.tab()
        self.assertEqual(self.focused(), "mark 0")
        names = {address: self.script("return document.querySelector(`#plot .odd[data-address='${arguments[0]}']`)"
                                      ".getAttribute('aria-label')", address) for address in (0, 19, 530)}
        for key, address in (("ArrowRight", 19), ("ArrowDown", 530), ("ArrowRight", 530), ("Home", 0),
                             ("ArrowLeft", 0), ("End", 530), ("ArrowLeft", 19), ("ArrowUp", 0), ("ArrowDown", 19)):
            self.browser.press(key)
            with self.subTest(key=key):
                self.assertEqual(self.focused(), "mark %d" % address)
                self.assertEqual(self.text("plot-note"), names[address])
        self.browser.tab()
        self.assertEqual(self.focused(), "odd-words summary")
        self.browser.tab(shift=True)
        self.assertEqual(self.focused(), "mark 19")
        self.browser.tab(shift=True)
        self.assertEqual(self.focused(), "save")

    def outside_the_screen(self, *ids):
        """Which of the elements `ids` (an id, or "mark N" for the plot's
        mark at address N) are not whole inside the window."""
        return self.script("""
            const outside = [];
            for (const id of arguments[0]) {
                const element = id.startsWith("mark ")
                    ? document.querySelector(`#plot .odd[data-address="${id.slice(5)}"] .bar`)
                    : document.getElementById(id);
                const box = element.getBoundingClientRect();
                if (box.top < 0 || box.bottom > window.innerHeight || box.height === 0)
                    outside.push(`${id}: ${Math.round(box.top)} to ${Math.round(box.bottom)} in ${window.innerHeight}`);
            }
            return outside;
        """, list(ids))

    def test_outcome_and_save_on_the_screen(self):
        """After a run on a phone's screen, before and after the details are
        opened, the outcome and the save button with its hint are whole on
        the screen without the person scrolling: a clean file, three odd
        words, 1024 of them."""
        runs = (("clean", EXAMPLE), ("three odd words", tricky_words_example()),
                ("1024 odd words", utf16_without_mark_example()))
        try:
            for width, height in PHONES:
                self.browser.width(width, height)
                for what, data in runs:
                    self.open_page()
                    self.pick("Romfile.COE", data)
                    for details in ("closed", "open"):
                        self.script("for (const details of document.querySelectorAll('details')) "
                                    "details.open = arguments[0]", details == "open")
                        with self.subTest(screen="%dx%d" % (width, height), run=what, details=details):
                            self.assertEqual(self.outside_the_screen("status", "save", "save-where"), [])
        finally:
            self.browser.full_width()

    def test_focused_mark_on_the_screen(self):
        """On a phone's screen, Tab to the plot and each arrow key keep the
        focused mark and the line that names it on the screen."""
        try:
            for width, height in PHONES:
                self.browser.width(width, height)
                self.open_page()
                self.pick("Romfile.COE", tricky_words_example())
                self.script("document.getElementById('save').focus()")
                self.browser.tab()
                with self.subTest(screen="%dx%d" % (width, height), key="Tab"):
                    self.assertEqual(self.focused(), "mark 0")
                    self.assertEqual(self.outside_the_screen("mark 0", "plot-note"), [])
                for key, address in (("ArrowRight", 19), ("ArrowRight", 530), ("Home", 0), ("End", 530),
                                     ("ArrowUp", 19)):
                    self.browser.press(key)
                    with self.subTest(screen="%dx%d" % (width, height), key=key):
                        self.assertEqual(self.focused(), "mark %d" % address)
                        self.assertEqual(self.outside_the_screen("mark %d" % address, "plot-note"), [])
        finally:
            self.browser.full_width()

    def resize(self, width, height):
        """Gives the page open a new width, as turning a phone does.  In
        WebKit the page is in a frame at a phone's width (web/browsers.py):
        the frame is given it."""
        self.browser.width(width, height)
        if self.browser.name != "WebKitGTK":
            return
        driver = self.browser.driver
        driver.switch_to.default_content()
        frame = driver.find_element("tag name", "iframe")
        driver.execute_script("arguments[0].style.width = arguments[1] + 'px';"
                              "arguments[0].style.height = arguments[2] + 'px'", frame, width, height)
        driver.switch_to.frame(frame)

    def test_plot_drawn_again_keeps_the_focus(self):
        """A new width draws the plot again: the mark that had the focus
        keeps it, and the mark the Tab key left stays its stop."""
        def plot_width():
            return self.script("return document.getElementById('plot').getAttribute('width')")

        try:
            self.browser.width(500, 800)
            self.open_page()
            self.pick("Romfile.COE", tricky_words_example())
            self.script("document.getElementById('save').focus()")
            self.browser.tab()
            self.browser.press("ArrowRight")
            self.assertEqual(self.focused(), "mark 19")
            for width, height, away in ((320, 800, False), (414, 800, True)):
                with self.subTest(width=width, focus="elsewhere" if away else "on the mark"):
                    if away:
                        self.browser.tab()
                        self.assertEqual(self.focused(), "odd-words summary")
                    drawn = plot_width()
                    self.resize(width, height)
                    self.wait_for(lambda: plot_width() != drawn, "the plot drawn at %d px" % width)
                    stops = self.script("return [...document.querySelectorAll(\"#plot [tabindex='0']\")]"
                                        ".map((mark) => mark.dataset.address)")
                    self.assertEqual(stops, ["19"])
                    if away:
                        self.browser.tab(shift=True)
                    self.assertEqual(self.focused(), "mark 19")
                    self.assertEqual(self.outside_the_screen("mark 19"), [])
        finally:
            self.browser.full_width()

    def test_a_thousand_odd_words_are_one_tab_stop(self):
        """With 1024 odd words the Tab key goes from the save button past
        the plot and its list to the details in three presses."""
        self.pick("Romfile.COE", utf16_without_mark_example())
        self.assertEqual(self.count("#plot .odd"), 1024)
        self.script("document.getElementById('save').focus()")
        reached = []
        for _ in range(3):
            self.browser.tab()
            reached.append(self.focused())
        self.assertEqual(reached, ["mark 0", "odd-words summary", "messages summary"])

    def test_list_of_odd_words_open_when_short(self):
        """The list of odd words under the plot is open when it holds 16
        words or fewer, and closed when it holds more, whatever it was for
        the run before: one run after another in the same page."""
        runs = ((16, True), (1024, False), (3, True), (17, False), (16, True))
        for count, is_open in runs:
            with self.subTest(count=count):
                # Each with a name of its own: Firefox's driver gives no
                # change for a file of the name and size the input holds,
                # and these are all one size.
                self.pick("odd-%d.coe" % count, odd_words_example(count))
                listed = self.script("""
                    const list = document.getElementById("odd-words");
                    return [ list.hidden, list.open, document.getElementById("odd-summary").textContent,
                             list.querySelectorAll("li").length ];
                """)
                self.assertEqual(listed, [False, is_open, "The %d words that are not five hex digits" % count, count])

    def test_page_s_own_words(self):
        """Under the message and the warning the page says, in its own
        words, what happened to the file and what to do: which word and
        which line, which line is wrong; for a file in UTF-16 without a
        byte-order mark, in either byte order, the hint in place of a line
        to correct."""
        cases = [
            ("converted", EXAMPLE,
             ["All 1024 words are in the listing, each five hex digits: save it below and load it into your "
              "design."], [], False),
            ("one word not five hex digits", odd_word_example(),
             ["All 1024 words are in the listing, but not every one is five hex digits: the warning below says "
              "which, and the listing will not load as it is."],
             ["Word 20 of the listing (line 20 of Romfile.HEX) comes from line 6 of your file and is not five hex "
              "digits, so a simulator or synthesis tool loads it wrong or not at all. Correct line 6 of your file "
              "and convert it again."], False),
            ("three of them", tricky_words_example(), None,
             ["Word 1 of the listing (line 1 of Romfile.HEX) comes from line 4 of your file and is not five hex "
              "digits, so a simulator or synthesis tool loads it wrong or not at all. So are 2 more, each marked "
              "in the plot and listed under it. Correct lines 4, 6 and 70 of your file and convert it again."], False),
            ("a malformed line", with_line(10, b"no separators here"),
             ["Line 10 of your file is not a data line: it is empty, it lacks a comma or semicolon between its 16 "
              "fields, or its first comma comes before its third character. Lines count from 1 with the three "
              "header lines, and a line of 255 characters or more counts as one more. Correct line 10 and "
              "convert your file again."], [], False),
            ("too short", too_short_example(),
             ["Your file ends before its 128 data lines, after the three header lines, are all there: it was cut "
              "short, or it is not the ROM image. Pick the whole file."], [], False),
            # The hint says what to do; a line to correct would mislead.
            ("UTF-16 without a byte-order mark", utf16_without_mark_example(), None, [], True),
            ("big-endian UTF-16 without a byte-order mark", big_endian_utf16_without_mark_example(), None, [], True),
        ]
        for what, data, message, warning, hint in cases:
            with self.subTest(what):
                self.open_page()
                self.pick("Romfile.COE", data)
                said = self.script("""
                    const texts = (id) => [...document.querySelectorAll(`#${id} p`)].map((p) => p.textContent);
                    return [ texts("message-meaning"), texts("warning-meaning") ];
                """)
                if message is not None:
                    self.assertEqual(said[0], message)
                self.assertEqual(said[1], warning)
                self.assertEqual(self.displayed("hint"), hint)

    def test_picker_holds_the_file(self):
        """After a run the file input names the file converted; a pick
        called off keeps it there, whether the engine says so by "cancel"
        or by a "change" to no file, and leaves the run as it was; the same
        file, changed since, picked again, is a new run."""
        path = self.file_named("mine.coe", with_line(10, b"no separators here"))
        self.browser.pick("pick", path)
        self.wait_for_run()
        self.assertTrue(self.text("message").startswith("FEJL! FORKERT FORMAT"))
        self.check_picker("mine.coe")
        shown_before = [self.text(element_id) for element_id in ("file-name", "message", "status")]
        # The file input opens and is called off.
        for called_off in ("cancel", "change"):
            with self.subTest(called_off=called_off):
                self.script("""
                    const pick = document.getElementById("pick");
                    pick.dispatchEvent(new Event("click"));
                    pick.dispatchEvent(new Event(arguments[0]));
                """, called_off)
                self.check_picker("mine.coe")
                self.assertEqual((self.body("data-state"), self.body("data-runs")), ("done", str(self.runs)))
                self.assertEqual([self.text(element_id) for element_id in ("file-name", "message", "status")],
                                 shown_before)
        # The line corrected, the same file picked again.
        path.write_bytes(EXAMPLE)
        self.script("document.getElementById('pick').dispatchEvent(new Event('click'))")
        self.browser.pick("pick", path)
        self.wait_for_run()
        self.assertEqual(self.text("message"), shown(CONVERTED))
        self.check_picker("mine.coe")

    def test_policy_refuses_requests(self):
        """The page's Content-Security-Policy refuses a request from the
        page, so that none of its scripts could make one."""
        policy = self.script(
            "return document.querySelector(\"meta[http-equiv='Content-Security-Policy']\").content")
        self.assertIn("default-src 'none'", policy)
        refused = self.script("""
            return new Promise((done) => {
                document.addEventListener("securitypolicyviolation",
                                          (event) => done(event.effectiveDirective), { once: true });
                fetch("https://example.org/").then(
                    () => done("fetched"),
                    () => setTimeout(() => done("failed, but not refused by the policy"), 2000));
            });
        """)
        self.assertEqual(refused, "connect-src")
        # The refusal is on the console, where the engine shows one (Firefox
        # tells its driver a moment later); only that.
        said = self.browser.console()
        deadline = time.monotonic() + 5
        while said == [] and time.monotonic() < deadline:
            time.sleep(0.05)
            said = self.browser.console()
        if said is not None:
            self.assertTrue(said and all(re.search("Content.Security.Policy", line) for line in said), said)


def measure(runs=20):
    """Not a test: the time from a pick to the result shown, and the page's
    memory after it, for the example, 1 GiB and 3 GiB (the example followed
    by nothing that matters), beside each other in one browser, as a table
    to paste into DEVELOPING.md."""
    PageTest.setUpClass()
    case = PageTest()
    figures = []
    try:
        for label, size in (("example", None), ("1 GiB", 1 << 30), ("3 GiB", 3 << 30)):
            path = Path(tempfile.mkdtemp(dir=PageTest.scratch)) / "Romfile.COE"
            path.write_bytes(EXAMPLE)
            if size is not None:
                with open(path, "r+b") as big:
                    big.truncate(size)
            times = []
            heaps = []
            for _ in range(runs):
                case.open_page()
                case.script("""
                    const pick = document.getElementById("pick");
                    pick.addEventListener("change", () => { window.picked = performance.now(); });
                    new MutationObserver(() => { window.shown = performance.now(); })
                        .observe(document.body, { attributes: true, attributeFilter: [ "data-runs" ] });
                """)
                case.browser.pick("pick", path)
                case.wait_for_run()
                times.append(case.script("return window.shown - window.picked"))
                # Chromium's DevTools protocol tells the page's memory.
                devtools = case.browser.driver.execute_cdp_cmd
                devtools("Performance.enable", {})
                devtools("HeapProfiler.collectGarbage", {})
                metrics = devtools("Performance.getMetrics", {})["metrics"]
                heaps.append(next(m["value"] for m in metrics if m["name"] == "JSHeapUsedSize"))
                assert case.text("status").startswith("Converted (exit status 0)")
            path.unlink()
            times.sort()
            heaps.sort()
            figures.append((label, times[len(times) // 2], times[0], times[-1], heaps[len(heaps) // 2] / 1024))
    finally:
        PageTest.tearDownClass()
    print("| input | median ms | fastest ms | slowest ms | JS heap after the run, KiB |")
    print("|---|---|---|---|---|")
    for label, median, fastest, slowest, heap in figures:
        print("| %s | %.1f | %.1f | %.1f | %s |" % (label, median, fastest, slowest, format(round(heap), ",")))
    for label, median, *_ in figures[1:]:
        print("- %s: %.2fx the example's median time." % (label, median / figures[0][1]))


def main():
    global ENGINE, PAGE, PROGRAM, SCREENSHOT, WASM
    arguments = sys.argv[1:]
    measuring = arguments[:1] == ["--measure"]
    if measuring:
        arguments = arguments[1:]
    while arguments[:1] in (["--screenshot"], ["--wasm"], ["--engine"]) and len(arguments) > 1:
        if arguments[0] == "--screenshot":
            SCREENSHOT = arguments[1]
        elif arguments[0] == "--engine":
            ENGINE = arguments[1]
        else:
            WASM = arguments[1]
        arguments = arguments[2:]
    if len(arguments) < 2 or arguments[0].startswith("--") or ENGINE not in browsers.ENGINES \
            or (measuring and ENGINE != "chromium"):
        print(__doc__, file=sys.stderr)
        return 2
    missing = browsers.missing(ENGINE)
    if missing:
        # With CI set, an engine that is not here fails the run: CI installs them all.
        print("%s: the page's tests in %s need %s (apt-get install %s)"
              % ("failed" if os.environ.get("CI") else "skipped", ENGINE, ", ".join(missing), " ".join(missing)))
        if "python3-selenium" in missing:
            # Debian's Selenium is a module of Debian's Python only.
            print("  Selenium is not a module of %s, which runs this; Debian's python3-selenium "
                  "is one of /usr/bin/python3: run this with /usr/bin/python3" % sys.executable)
        return 1 if os.environ.get("CI") else 77
    PAGE = arguments[0]
    # The cases run the program from folders of their own: a word of the
    # command that names a file by a relative path is made absolute.
    PROGRAM = [os.path.abspath(word) if os.sep in word and not os.path.isabs(word)
               and os.path.exists(word) else word for word in arguments[1:]]
    if not Path(PAGE).is_file():
        print("no page %s" % PAGE, file=sys.stderr)
        return 2
    if measuring:
        measure()
        return 0
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(PageTest)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
