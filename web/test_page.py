#!/usr/bin/python3
"""Tests of the page in a real browser: Debian's Chromium, headless, driven
through chromium-driver by Selenium, opens the built page from file:// and
gives it files as a person would, by the file input or by a drop.  Each case
runs the console program on the same bytes in a fresh folder and checks that
the page shows its message, its warning and its exit status, draws the
listing it wrote (1,024 points, the words that are not five hex digits
marked), offers the listing exactly when the run finished, and saves the
very same bytes as a real download.  Every case also checks that the page
made no request beyond its own file.

Usage: /usr/bin/python3 test_page.py [--wasm FILE] [--screenshot FILE] PAGE.html COMMAND [ARG...]
  PAGE.html is the page that web/build.sh made; COMMAND runs the console
  program (a native build, or romconv.wasm through its runner), the one the
  page's results are compared with.
  --wasm FILE checks too that the page holds exactly that romconv.wasm.
  --screenshot FILE saves, besides, a picture of the page after it
  converted the example.
Needs chromium, chromium-driver and python3-selenium (Debian's packages);
without them it says so and exits with 77, which CTest counts as skipped.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

PAGE = None
PROGRAM = []
SCREENSHOT = None
WASM = None
EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
EXAMPLE = (EXAMPLES / "Romfile.COE").read_bytes()
EXPECTED = (EXAMPLES / "Romfile.HEX.expected").read_bytes()
CONVERTED = b"Romfile.COE converted to Romfile.HEX \r\n"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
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


def odd_addresses(listing):
    """The addresses of the words in a listing that are not five hex digits."""
    words = listing.split(b"\r\n")[:-1]
    hex_digits = set(b"0123456789ABCDEFabcdef")
    return [address for address, word in enumerate(words)
            if len(word) != 5 or not set(word) <= hex_digits]


class Reference:
    """What the console program does with `data` as Romfile.COE, in a fresh
    folder that holds only it."""

    def __init__(self, data):
        with tempfile.TemporaryDirectory() as folder:
            Path(folder, "Romfile.COE").write_bytes(data)
            run = subprocess.run(PROGRAM, cwd=folder, capture_output=True, timeout=60)
            self.status = run.returncode
            self.stdout = run.stdout
            self.stderr = run.stderr
            listing = Path(folder, "Romfile.HEX")
            self.listing = listing.read_bytes() if listing.exists() else None
        self.finished = self.status in (0, 2)


class PageTest(unittest.TestCase):
    """One browser for all the cases; each case opens the page afresh."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="romconv-page-"))
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        # --no-sandbox: Chromium's sandbox does not start as root, which CI runs as.
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1100,900",
                         "--disable-dev-shm-usage",
                         "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync",
                         "--user-data-dir=" + str(cls.scratch / "profile")):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        cls.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        cls.page_url = Path(PAGE).resolve().as_uri()
        # What the browser loaded of its own on starting (its new-tab page)
        # is not the page's doing.
        cls.driver.get("about:blank")
        for log in ("performance", "browser"):
            cls.driver.get_log(log)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.open_page()

    def tearDown(self):
        self.check_no_request()

    # --- driving the page -------------------------------------------------
    def open_page(self):
        """Opens the page afresh, with a folder of its own for downloads."""
        self.downloads = Path(tempfile.mkdtemp(dir=self.scratch, prefix="downloads-"))
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": str(self.downloads)})
        self.driver.get(self.page_url)
        self.wait_for(lambda: self.body("data-state") == "ready", "the page to load its program")
        self.runs = 0

    def body(self, attribute):
        return self.driver.find_element(By.TAG_NAME, "body").get_attribute(attribute)

    def element(self, name):
        return self.driver.find_element(By.ID, name)

    def wait_for(self, condition, what):
        try:
            WebDriverWait(self.driver, WAIT).until(lambda driver: condition())
        except TimeoutException:
            self.fail("waited %d s for %s" % (WAIT, what))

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
        self.element("pick").send_keys(str(self.file_named(name, data)))
        self.wait_for_run()

    def drop(self, name, data):
        """Drops a file on the page: the browser's own drag and drop of a
        file from disk, as from a file manager."""
        path = str(self.file_named(name, data))
        target = self.element("drop").rect
        x = target["x"] + target["width"] / 2
        y = target["y"] + target["height"] / 2
        drag = {"items": [], "files": [path], "dragOperationsMask": 1}
        for kind in ("dragEnter", "dragOver", "drop"):
            self.driver.execute_cdp_cmd("Input.dispatchDragEvent",
                                        {"type": kind, "x": x, "y": y, "data": drag})
        self.wait_for_run()

    # --- what the page shows ----------------------------------------------
    def check_shows(self, reference, name):
        """The page shows what the console program said and did with the
        same bytes, offers its listing when the run finished and draws it."""
        self.assertEqual(self.element("file-name").text, name)
        self.assertEqual(self.element("message").text, shown(reference.stdout))
        warning_row = self.element("warning-row")
        if reference.stderr:
            self.assertTrue(warning_row.is_displayed(), "no warning shown")
            self.assertEqual(self.element("warning").text, shown(reference.stderr))
        else:
            self.assertFalse(warning_row.is_displayed(), "a warning shown for a run without one")
        self.assertIn("(exit status %d)" % reference.status, self.element("status").text)
        save = self.element("save")
        plot = self.driver.find_elements(By.CSS_SELECTOR, "#plot .word")
        if not reference.finished:
            self.assertFalse(save.is_displayed(), "a listing offered after a failed run")
            self.assertFalse(self.element("plot-section").is_displayed())
            self.assertEqual(len(plot), 0)
            return
        self.assertTrue(save.is_displayed(), "no listing offered after a finished run")
        self.assertEqual(len(plot), 1024)
        marked = self.driver.find_elements(By.CSS_SELECTOR, "#plot .word.odd")
        want = odd_addresses(reference.listing)
        self.assertEqual([int(mark.get_attribute("data-address")) for mark in marked], want)
        for mark in marked:
            self.assertEqual(mark.get_attribute("tabindex"), "0")
            title = mark.find_element(By.TAG_NAME, "title").get_attribute("textContent")
            self.assertIn("Word %d " % (int(mark.get_attribute("data-address")) + 1), title)
            # Focus names it in the line under the plot too.
            self.driver.execute_script("arguments[0].focus()", mark)
            self.assertEqual(self.element("plot-note").text, title)

    def saved_listing(self):
        """Clicks the save button and returns the bytes of the download."""
        before = set(self.downloads.iterdir())
        self.element("save").click()
        saved = self.downloads / "Romfile.HEX"
        # Chromium writes to a .crdownload file first and renames it when done.
        self.wait_for(lambda: saved.exists(), "the download of Romfile.HEX")
        self.assertEqual(set(self.downloads.iterdir()) - before, {saved})
        data = saved.read_bytes()
        saved.unlink()
        return data

    def check_run(self, name, data, give=None):
        """Gives the page `data` as a file called `name` (by `give`, a pick
        unless told) and checks it against the console program's run."""
        reference = Reference(data)
        (give or self.pick)(name, data)
        self.check_shows(reference, name)
        if reference.finished:
            self.assertEqual(self.saved_listing(), reference.listing)
        return reference

    def check_no_request(self):
        """Nothing asked for anything but the page's own file, and nothing
        was refused (a refusal would be a request the policy stopped)."""
        log = self.driver.get_log("performance")
        urls = []
        for entry in log:
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        self.assertTrue(set(urls) <= {self.page_url}, "requests made: %s" % urls)
        said = [entry["message"] for entry in self.driver.get_log("browser")]
        self.assertEqual(said, [], "the browser's console")
        resources = self.driver.execute_script("return performance.getEntriesByType('resource').length")
        self.assertEqual(resources, 0)

    # --- the cases ----------------------------------------------------------
    def test_holds_the_module(self):
        """The page holds the module it was built from, byte for byte."""
        if WASM is None:
            self.skipTest("no --wasm given")
        inlined = self.element("romconv-wasm").get_attribute("textContent").strip()
        self.assertEqual(base64.b64decode(inlined, validate=True), Path(WASM).read_bytes())

    def test_example(self):
        reference = Reference(EXAMPLE)
        self.assertEqual((reference.status, reference.stdout, reference.listing), (0, CONVERTED, EXPECTED))
        self.pick("Romfile.COE", EXAMPLE)
        self.check_shows(reference, "Romfile.COE")
        self.assertEqual(self.element("message").text, "Romfile.COE converted to Romfile.HEX ")
        self.assertEqual(self.saved_listing(), EXPECTED)
        if SCREENSHOT:
            self.driver.execute_script("window.scrollTo(0, 0)")
            self.driver.save_screenshot(SCREENSHOT)

    def test_inputs(self):
        """Whatever the file's name, it is Romfile.COE to the program."""
        cases = [
            ("another name", "rom_v2.coe", EXAMPLE),
            ("a word that is not five hex digits", "Romfile.COE", odd_word_example()),
            ("a malformed line", "Romfile.COE", with_line(10, b"no separators here")),
            ("too short", "Romfile.COE", too_short_example()),
            ("UTF-16 with its byte-order mark", "Romfile.COE", utf16_example()),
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
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
            return self.driver.switch_to.active_element.get_attribute("id")
        self.assertEqual(tab_to(), "pick")
        self.pick("Romfile.COE", EXAMPLE)
        self.assertEqual(tab_to(), "save")

    def test_policy_refuses_requests(self):
        """The page's Content-Security-Policy refuses a request from the
        page, so that none of its scripts could make one."""
        policy = self.driver.find_element(
            By.CSS_SELECTOR, "meta[http-equiv='Content-Security-Policy']").get_attribute("content")
        self.assertIn("default-src 'none'", policy)
        refused = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            document.addEventListener("securitypolicyviolation",
                                      (event) => done(event.effectiveDirective), { once: true });
            fetch("https://example.org/").then(
                () => done("fetched"),
                () => setTimeout(() => done("failed, but not refused by the policy"), 2000));
        """)
        self.assertEqual(refused, "connect-src")
        # The refusal is on the console; only that.
        said = [entry["message"] for entry in self.driver.get_log("browser")]
        self.assertTrue(said and all("Content Security Policy" in line for line in said), said)


def main():
    global PAGE, PROGRAM, SCREENSHOT, WASM
    arguments = sys.argv[1:]
    while arguments[:1] in (["--screenshot"], ["--wasm"]) and len(arguments) > 1:
        if arguments[0] == "--screenshot":
            SCREENSHOT = arguments[1]
        else:
            WASM = arguments[1]
        arguments = arguments[2:]
    if len(arguments) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    missing = [name for name, there in (("chromium", os.access(CHROMIUM, os.X_OK)),
                                        ("chromium-driver", os.access(CHROMEDRIVER, os.X_OK)),
                                        ("python3-selenium", webdriver is not None)) if not there]
    if missing:
        print("skipped: the page's tests need %s (apt-get install %s)" % (", ".join(missing), " ".join(missing)))
        return 77
    PAGE = arguments[0]
    # The cases run the program from folders of their own: a word of the
    # command that names a file by a relative path is made absolute.
    PROGRAM = [os.path.abspath(word) if os.sep in word and not os.path.isabs(word)
               and os.path.exists(word) else word for word in arguments[1:]]
    if not Path(PAGE).is_file():
        print("no page %s" % PAGE, file=sys.stderr)
        return 2
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(PageTest)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
