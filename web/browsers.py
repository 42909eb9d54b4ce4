"""The three browser engines the page's tests open it in, each behind the
same few calls: open a page, run a script in it, pick a file through a file
input, drop one, click, press a key, set the width of the window, say what
was downloaded where, and say what the engine asked for and said on its
console since the last call.

  chromium  Debian's Chromium, headless, through chromium-driver
            (Selenium); drops, downloads, widths and the request log go
            through its DevTools protocol.
  webkit    Debian's WebKitGTK (MiniBrowser, the engine of Safari) through
            webkit2gtk-driver (Selenium), in an Xvfb of its own.  Every
            request it makes goes through a proxy here that records it and
            serves nothing.  Its window is never narrower than about 450 px,
            so narrower widths are a frame of that width around the page.
  firefox   Debian's Firefox ESR, headless, over WebDriver BiDi, driven by
            puppeteer-core (web/node_modules) from web/firefox.mjs, which
            this talks to through a pipe.

The engines give no file to a drop from disk but Chromium: in the others a
drop is the file picked through a file input of the test's own, given to
the page in a drop event, as a file manager's drop gives it.  WebKit shows
no console to its driver; `console` says None there.
"""

import glob
import json
import os
import select
import shutil
import socketserver
import subprocess
import tempfile
import threading
from pathlib import Path

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as ChromeService
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.remote.file_detector import UselessFileDetector
    from selenium.webdriver.remote.webdriver import WebDriver as RemoteWebDriver
    from selenium.webdriver.webkitgtk.options import Options as WebKitOptions
    from selenium.webdriver.webkitgtk.service import Service as WebKitService
except ImportError:
    webdriver = None

WEB = Path(__file__).resolve().parent
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# libwebkit2gtk-4.1-0's browser, in the folder of the machine's architecture.
MINIBROWSER = next(iter(sorted(glob.glob("/usr/lib/*/webkit2gtk-4.1/MiniBrowser"))),
                   "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser")
WEBKITDRIVER = "/usr/bin/WebKitWebDriver"
XVFB = "/usr/bin/Xvfb"
FIREFOX = "/usr/bin/firefox-esr"
PUPPETEER = WEB / "node_modules" / "puppeteer-core"
WINDOW = (1100, 900)
ENGINES = ("chromium", "webkit", "firefox")

# Where a drop on the element named lands: its middle, once it is in view.
MIDDLE_OF = """
    const element = document.getElementById(arguments[0]);
    element.scrollIntoView({ block: "center" });
    const box = element.getBoundingClientRect();
    return [ box.left + box.width / 2, box.top + box.height / 2 ];
"""
# Gives the page, as a drop, the file that a file input of the test's own
# holds: dragenter, dragover and drop at a point of the window.
DROP_FROM_INPUT = """
    const [ x, y, source ] = [ arguments[0], arguments[1], document.getElementById(arguments[2]) ];
    const at = document.elementFromPoint(x, y);
    const given = new DataTransfer();
    given.items.add(source.files[0]);
    source.remove();
    for (const type of [ "dragenter", "dragover", "drop" ])
        at.dispatchEvent(new DragEvent(type, { dataTransfer: given, clientX: x, clientY: y,
                                               bubbles: true, cancelable: true }));
"""
ADD_DROP_SOURCE = """
    const source = document.createElement("input");
    source.type = "file";
    source.id = arguments[0];
    source.style.position = "fixed";
    source.style.left = "0";
    source.style.top = "0";
    document.body.append(source);
"""
DROP_SOURCE = "dropped-by-the-test"
# The keys `press` knows, by their names in KeyboardEvent.key, which
# puppeteer takes as they are.
SELENIUM_KEYS = {} if webdriver is None else {
    "Tab": Keys.TAB, "ArrowLeft": Keys.ARROW_LEFT, "ArrowRight": Keys.ARROW_RIGHT, "ArrowUp": Keys.ARROW_UP,
    "ArrowDown": Keys.ARROW_DOWN, "Home": Keys.HOME, "End": Keys.END,
}


def missing(engine):
    """What the engine needs that is not here, as Debian's package names."""
    needs = {"chromium": (("chromium", CHROMIUM), ("chromium-driver", CHROMEDRIVER)),
             "webkit": (("webkit2gtk-driver", WEBKITDRIVER), ("libwebkit2gtk-4.1-0", MINIBROWSER),
                        ("xvfb", XVFB)),
             "firefox": (("firefox-esr", FIREFOX),)}[engine]
    lacking = [package for package, path in needs if not os.access(path, os.X_OK)]
    if engine != "firefox" and webdriver is None:
        lacking.append("python3-selenium")
    if engine == "firefox" and shutil.which("node") is None:
        lacking.append("nodejs")
    return lacking


def start(engine, scratch):
    """A browser of the engine named, its profile and downloads in `scratch`."""
    return {"chromium": Chromium, "webkit": WebKit, "firefox": Firefox}[engine](Path(scratch))


class Browser:
    """What every engine does alike: a drop on an element, at its middle,
    and the Tab key."""

    def tab(self, shift=False):
        self.press("Tab", shift)

    def drop(self, element_id, path):
        x, y = self.script(MIDDLE_OF, element_id)
        self.drop_at(x, y, path)

    def drop_at(self, x, y, path):
        """The file picked through a file input of the test's own, given to
        the page in drop events."""
        self.script(ADD_DROP_SOURCE, DROP_SOURCE)
        self.pick(DROP_SOURCE, path)
        self.script(DROP_FROM_INPUT, x, y, DROP_SOURCE)


class SeleniumBrowser(Browser):
    """What Chromium and WebKit share: a Selenium session."""

    def script(self, body, *arguments):
        """Runs `body` as a function of `arguments`; what it returns (a
        promise settled) comes back as JSON values."""
        return self.driver.execute_script(body, *arguments)

    def pick(self, element_id, path):
        self.driver.find_element(By.ID, element_id).send_keys(str(path))

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def press(self, key, shift=False):
        keys = ActionChains(self.driver)
        if shift:
            keys.key_down(Keys.SHIFT)
        keys.send_keys(SELENIUM_KEYS[key])
        if shift:
            keys.key_up(Keys.SHIFT)
        keys.perform()

    def screenshot(self, path):
        self.driver.save_screenshot(str(path))

    def quit(self):
        self.driver.quit()


class Chromium(SeleniumBrowser):
    name = "Chromium"

    def __init__(self, scratch):
        self.scratch = scratch
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        arguments = ["--headless=new", "--disable-gpu", "--window-size=%d,%d" % WINDOW,
                     "--disable-dev-shm-usage", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + str(scratch / "chromium-profile")]
        # Chromium's sandbox does not start as root, which CI runs as.
        if os.geteuid() == 0:
            arguments.append("--no-sandbox")
        for argument in arguments:
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        self.driver = webdriver.Chrome(service=ChromeService(CHROMEDRIVER), options=options)
        # What the browser loaded of its own on starting (its new-tab page)
        # is not the page's doing.
        self.driver.get("about:blank")
        self.requests()
        self.console()

    def open(self, url):
        """Opens a page afresh, with a folder of its own for downloads."""
        self.downloads = Path(tempfile.mkdtemp(dir=self.scratch, prefix="downloads-"))
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": str(self.downloads)})
        self.driver.get(url)

    def drop_at(self, x, y, path):
        """The browser's own drag and drop of a file from disk."""
        drag = {"items": [], "files": [str(path)], "dragOperationsMask": 1}
        for kind in ("dragEnter", "dragOver", "drop"):
            self.driver.execute_cdp_cmd("Input.dispatchDragEvent",
                                        {"type": kind, "x": x, "y": y, "data": drag})

    def width(self, width, height):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": True})

    def full_width(self):
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def requests(self):
        urls = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        return urls

    def console(self):
        return [entry["message"] for entry in self.driver.get_log("browser")]


class RecordingProxy(socketserver.ThreadingTCPServer):
    """An HTTP proxy on loopback that serves nothing and records the first
    line of every request that reaches it (CONNECT for https and wss)."""
    daemon_threads = True

    def __init__(self):
        self.seen = []

        class Handler(socketserver.StreamRequestHandler):
            def handle(handler):
                self.seen.append(handler.rfile.readline().decode("latin-1").strip())
                handler.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class WebKit(SeleniumBrowser):
    name = "WebKitGTK"

    def __init__(self, scratch):
        self.scratch = scratch
        self.frame = None
        self.downloads = scratch / "webkit-downloads"
        config = scratch / "webkit-config"
        for folder in (self.downloads, config):
            folder.mkdir()
        # MiniBrowser saves a download without asking, into the folder that
        # the user's XDG download folder names.
        (config / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="%s"\n' % self.downloads)
        self.xvfb, display = self.start_xvfb()
        self.proxy = RecordingProxy()
        environment = dict(os.environ, DISPLAY=display, XDG_CONFIG_HOME=str(config),
                           XDG_DATA_HOME=str(scratch / "webkit-data"), XDG_CACHE_HOME=str(scratch / "webkit-cache"))
        options = WebKitOptions()
        options.binary_location = MINIBROWSER
        for argument in ("--automation", "--proxy=http://127.0.0.1:%d" % self.proxy.server_address[1],
                         "--ignore-host="):
            options.add_argument(argument)
        capabilities = options.to_capabilities()
        # webkit2gtk-driver refuses a session asked for with the legacy
        # capabilities that Selenium adds.
        for legacy in ("platform", "version"):
            capabilities.pop(legacy, None)
        self.service = WebKitService(WEBKITDRIVER, env=environment)
        self.service.start()
        try:
            self.driver = RemoteWebDriver(command_executor=self.service.service_url,
                                          desired_capabilities=capabilities)
        except Exception:
            self.service.stop()
            self.xvfb.kill()
            raise
        # The driver runs here: a file is given to it by its path, not
        # uploaded to it.
        self.driver.file_detector = UselessFileDetector()
        self.driver.set_window_size(*WINDOW)

    @staticmethod
    def start_xvfb():
        """An X server of its own, on the first free display."""
        read, write = os.pipe()
        xvfb = subprocess.Popen([XVFB, "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as told:
            number = told.readline().strip()
        if not number:
            xvfb.kill()
            raise RuntimeError("Xvfb did not start")
        return xvfb, ":" + number

    def fresh_window(self):
        """Puts a new window of the usual size in place of the one open:
        MiniBrowser adds a bar to a window for each download, and never
        takes it away, so that the page in a window that has saved a few
        listings has the height of a few lines left."""
        old = self.driver.current_window_handle
        self.driver.switch_to.new_window("window")
        new = self.driver.current_window_handle
        self.driver.switch_to.window(old)
        self.driver.close()
        self.driver.switch_to.window(new)
        self.driver.set_window_size(*WINDOW)

    def open(self, url):
        """Opens a page, in a fresh window (fresh_window); at a width set
        narrower than the window, in a frame of that width and height, the
        frame then being where scripts run."""
        self.fresh_window()
        if self.frame is None:
            self.driver.get(url)
            return
        holder = Path(tempfile.mkdtemp(dir=self.scratch, prefix="frame-")) / "frame.html"
        holder.write_text('<!DOCTYPE html><html><body style="margin:0">'
                          '<iframe src="%s" style="border:0; display:block; width:%dpx; height:%dpx"></iframe>'
                          '</body></html>' % ((url,) + self.frame))
        self.driver.get(holder.as_uri())
        frame = self.driver.find_element(By.TAG_NAME, "iframe")
        # The frame gets the focus as a person gives it, by a click (in its
        # top left corner, on nothing of the page's): WebKit lets no script
        # focus anything in a frame that has not got it.
        click = ActionBuilder(self.driver)
        click.pointer_action.move_to_location(1, 1).click()
        click.perform()
        # The frame's page has loaded: the holder's load event waits for it.
        self.driver.switch_to.frame(frame)

    def width(self, width, height):
        self.frame = (width, height)

    def full_width(self):
        self.frame = None

    def requests(self):
        seen, self.proxy.seen = self.proxy.seen, []
        return seen

    def console(self):
        return None

    def quit(self):
        try:
            super().quit()
        finally:
            self.service.stop()
            self.proxy.shutdown()
            self.xvfb.kill()
            self.xvfb.wait()


class Firefox(Browser):
    """Firefox ESR through web/firefox.mjs: one JSON line a call each way."""
    name = "Firefox ESR"

    def __init__(self, scratch):
        if not PUPPETEER.is_dir():
            raise RuntimeError("no %s: web/build.sh installs it (npm ci)" % PUPPETEER)
        self.downloads = scratch / "firefox-downloads"
        self.downloads.mkdir()
        self.logged = {"requests": [], "console": []}
        self.bridge = subprocess.Popen(
            ["node", str(WEB / "firefox.mjs"), FIREFOX, str(scratch / "firefox-profile"), str(self.downloads),
             "%dx%d" % WINDOW],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.call("started", timeout=120)

    def call(self, op, timeout=120, **arguments):
        self.bridge.stdin.write(json.dumps(dict(arguments, op=op)) + "\n")
        self.bridge.stdin.flush()
        ready, _, _ = select.select([self.bridge.stdout], [], [], timeout)
        line = self.bridge.stdout.readline() if ready else ""
        if not line:
            raise RuntimeError("web/firefox.mjs gave no answer to %s in %d s" % (op, timeout))
        answer = json.loads(line)
        if "error" in answer:
            raise RuntimeError("Firefox, %s: %s" % (op, answer["error"]))
        return answer.get("value")

    def open(self, url):
        self.call("open", url=url)

    def script(self, body, *arguments):
        return self.call("script", body=body, arguments=list(arguments))

    def pick(self, element_id, path):
        self.call("pick", selector="#" + element_id, path=str(path))

    def click(self, element_id):
        self.call("click", selector="#" + element_id)

    def press(self, key, shift=False):
        self.call("press", key=key, shift=shift)

    def width(self, width, height):
        self.call("viewport", width=width, height=height)

    def full_width(self):
        self.call("viewport", width=WINDOW[0], height=WINDOW[1])

    def logged_since(self, kind):
        """What the bridge heard of a kind since the last call for it."""
        for other, entries in self.call("log").items():
            self.logged[other] += entries
        entries, self.logged[kind] = self.logged[kind], []
        return entries

    def requests(self):
        return self.logged_since("requests")

    def console(self):
        return self.logged_since("console")

    def screenshot(self, path):
        self.call("screenshot", path=str(path))

    def quit(self):
        try:
            self.call("quit", timeout=30)
        finally:
            self.bridge.stdin.close()
            try:
                self.bridge.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.bridge.kill()
