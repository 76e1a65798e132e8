"""A screenshot of the page's Record control while it listens, as in the
README: Chromium's fake capture device plays a tapetone recording of two
files, and the picture is taken as the second file's head block has been read, the
first file already offered for download.

    python3 tests/web/listen_screenshot.py SITE TAPETONE OUT.png [WIDTH]

Only the Record section is pictured, WIDTH CSS pixels wide (default 760)."""

import sys
import tempfile
import time
from pathlib import Path

import page_driver
from record_test import DEMO, heard, joined_recording


def main():
    site, tapetone, out = sys.argv[1], str(Path(sys.argv[2]).resolve()), sys.argv[3]
    width = int(sys.argv[4]) if len(sys.argv) > 4 else 760
    with tempfile.TemporaryDirectory(prefix="tapetone-listen-shot-") as work:
        wavs = [page_driver.run_tapetone(tapetone, DEMO, n, work) for n in ("ONE", "TWO")]
        capture = Path(work) / "capture.wav"
        capture.write_bytes(joined_recording(wavs))
        flags = [
            "--use-fake-ui-for-media-stream",
            "--use-fake-device-for-media-stream",
            f"--use-file-for-fake-audio-capture={capture}%noloop",
        ]
        with page_driver.page(site, width=width, height=1200, extra_flags=flags) as browser:
            browser.find('button[aria-label="Record"]').click()
            # The second file's head block read, its data block's lead-in playing.
            browser.wait(lambda d: 'Head block "TWO"' in " ".join(heard(browser)), seconds=40)
            time.sleep(1.0)
            section = browser.find("#listen")
            browser.driver.execute_script("arguments[0].scrollIntoView()", section)
            section.screenshot(out)


if __name__ == "__main__":
    main()
