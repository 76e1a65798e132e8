"""The built page in headless Chromium, for its test, its benchmark and its
screenshots: the site served on this machine's loopback address, the
system's Chromium driven through Selenium, downloads landing in a directory,
and what the page logged and requested, as the browser saw it."""

import argparse
import contextlib
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
WAIT_SECONDS = 30  # for any one thing the page is expected to do


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@contextlib.contextmanager
def serve(site):
    """The site at http://127.0.0.1:PORT/, as python3 -m http.server serves it."""
    handler = functools.partial(QuietHandler, directory=str(site))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()


class Browser:
    """Headless Chromium on one page; close() ends it."""

    def __init__(self, width=1280, height=1000, extra_flags=()):
        self.profile = tempfile.mkdtemp(prefix="tapetone-chromium-")
        self.downloads = Path(tempfile.mkdtemp(prefix="tapetone-downloads-"))
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or shutil.which("chromium-browser")
        flags = [
            "--headless",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--autoplay-policy=no-user-gesture-required",
            f"--user-data-dir={self.profile}",
            f"--window-size={width},{height}",
            *extra_flags,
        ]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium refuses its sandbox to root
        for flag in flags:
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        service = Service(shutil.which("chromedriver"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_script_timeout(WAIT_SECONDS)
        # The page sees exactly WIDTH x HEIGHT, a phone's size as a phone.
        self.driver.execute_cdp_cmd(
            "Emulation.setDeviceMetricsOverride",
            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600},
        )
        self.driver.execute_cdp_cmd(
            "Browser.setDownloadBehavior",
            {"behavior": "allow", "downloadPath": str(self.downloads)},
        )
        self.console = []
        self.requests = []
        self.loaded = {}  # URL: bytes received for it
        self._urls = {}  # request id: URL

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
            shutil.rmtree(self.downloads, ignore_errors=True)

    def open(self, url):
        # What the browser did before the page (its start page) is not the page's.
        self.driver.get_log("performance")
        self.driver.get_log("browser")
        self.driver.get(url)
        self.wait(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"))

    def wait(self, condition, seconds=WAIT_SECONDS):
        return WebDriverWait(self.driver, seconds, poll_frequency=0.05).until(condition)

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def wait_for(self, css, seconds=WAIT_SECONDS):
        return self.wait(lambda d: d.find_element(By.CSS_SELECTOR, css), seconds)

    def text_of(self, css):
        return self.driver.execute_script(
            "return document.querySelector(arguments[0]).textContent", css
        )

    def choose_files(self, css, paths):
        self.find(css).send_keys("\n".join(str(p) for p in paths))

    def downloaded(self, name, seconds=WAIT_SECONDS):
        """The bytes of a finished download."""
        path = self.downloads / name
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            partial = list(self.downloads.glob("*.crdownload"))
            if path.exists() and not partial:
                return path.read_bytes()
            time.sleep(0.05)
        raise TimeoutError(f"no download {name} in {seconds} s")

    def collect_logs(self):
        """Console entries and network requests since the last call, kept in
        console, requests and loaded (the bytes received, headers included)."""
        self.console += self.driver.get_log("browser")
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            params = message.get("params", {})
            if message["method"] == "Network.requestWillBeSent":
                self.requests.append(params["request"]["url"])
                self._urls[params["requestId"]] = params["request"]["url"]
            elif message["method"] == "Network.loadingFinished":
                url = self._urls.get(params["requestId"], "?")
                self.loaded[url] = self.loaded.get(url, 0) + int(params["encodedDataLength"])


@contextlib.contextmanager
def page(site, **options):
    with serve(site) as url:
        browser = Browser(**options)
        try:
            browser.url = url
            browser.open(url)
            yield browser
        finally:
            browser.close()


def run_tapetone(exe, cas_bytes, name, work):
    """The command line's own conversion: tapetone tape.cas tape.wav -n."""
    work = Path(work)
    (work / "tape.cas").write_bytes(cas_bytes)
    subprocess.run(
        [exe, "tape.cas", "tape.wav", "-n"],
        cwd=work,
        input=name.encode(),
        stdout=subprocess.DEVNULL,
        check=True,
        timeout=WAIT_SECONDS,
    )
    return (work / "tape.wav").read_bytes()


def test_main(module):
    """Runs MODULE's unittest cases, its ARGS set from the command line:
    --site SITE --tapetone EXE --tapescan EXE [--tapeplay EXE]
    [--scan-corpus EXE] (the programs' paths made absolute), the rest going
    to unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", required=True)
    parser.add_argument("--tapetone", required=True)
    parser.add_argument("--tapescan", required=True)
    parser.add_argument("--tapeplay")
    parser.add_argument("--scan-corpus")
    module.ARGS, rest = parser.parse_known_args()
    for optional in ("tapeplay", "scan_corpus"):
        if getattr(module.ARGS, optional):
            setattr(module.ARGS, optional, str(Path(getattr(module.ARGS, optional)).resolve()))
    module.ARGS.tapetone = str(Path(module.ARGS.tapetone).resolve())
    module.ARGS.tapescan = str(Path(module.ARGS.tapescan).resolve())
    unittest.main(module=module, argv=[sys.argv[0], "-v"] + rest)
