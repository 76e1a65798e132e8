"""A screenshot of the page after converting the bundled sample and starting
playback, as in the README:

    python3 tests/web/screenshot.py SITE OUT.png [WIDTH HEIGHT]

SITE is what web/build.sh wrote; the window is WIDTH x HEIGHT CSS pixels
(default 1000 x 1000; 390 x 844 for a phone)."""

import sys
import time

import page_driver


def main():
    site, out = sys.argv[1], sys.argv[2]
    width, height = (int(v) for v in sys.argv[3:5]) if len(sys.argv) > 4 else (1000, 1000)
    with page_driver.page(site, width=width, height=height) as browser:
        browser.choose_files("#cas-input", [page_driver.EXAMPLES / "demo.cas"])
        browser.wait_for("#tapes li .convert").click()
        browser.wait_for('a[download="demo.wav"]')
        browser.find('button[aria-label="Play"]').click()
        time.sleep(2.2)
        browser.driver.execute_script("window.scrollTo(0, 0)")
        browser.driver.save_screenshot(out)


if __name__ == "__main__":
    main()
