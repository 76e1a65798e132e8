"""A screenshot of the page after converting a ZIP archive of three CAS files
(the bundled sample under three names) and starting playback of the three as
one tape, the player in view, as in the README:

    python3 tests/web/screenshot.py SITE OUT.png [WIDTH HEIGHT]

SITE is what web/build.sh wrote; the window is WIDTH x HEIGHT CSS pixels
(default 1280 x 1000; 390 x 844 for a phone)."""

import shutil
import sys
import tempfile
import time
import zipfile
from pathlib import Path

import page_driver


def main():
    site, out = sys.argv[1], sys.argv[2]
    width, height = (int(v) for v in sys.argv[3:5]) if len(sys.argv) > 4 else (1280, 1000)
    work = Path(tempfile.mkdtemp(prefix="tapetone-screenshot-"))
    try:
        archive = work / "games.zip"
        demo = (page_driver.EXAMPLES / "demo.cas").read_bytes()
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            for name in ("LOADER", "DEMO", "HISCORES"):
                z.writestr(f"{name}.cas", demo)
        with page_driver.page(site, width=width, height=height) as browser:
            browser.choose_files("#cas-input", [archive])
            browser.wait(lambda d: len(browser.find_all("#tapes li")) == 3)
            browser.find("#convert-all").click()
            browser.wait_for('a[download="HISCORES.wav"]')
            if not browser.find("#one-tape").is_selected():
                browser.find("#one-tape").click()
            browser.find('button[aria-label="Play"]').click()
            time.sleep(2.2)
            # The player, its map and the signal settings at the top.
            browser.driver.execute_script("document.getElementById('player').scrollIntoView()")
            browser.driver.save_screenshot(out)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
