"""A screenshot of the page's Check section, as in the README: two takes of
one tape (each with a dropout in another sector) read together and merged,
the report, the recovered file and the histogram:

    python3 tests/web/check_screenshot.py SITE TAPETONE TAPESCAN OUT.png [WIDTH]

Only the Check section is pictured, WIDTH CSS pixels wide (default 1280;
390 for a phone)."""

import sys
import tempfile
from pathlib import Path

import page_driver
from page_test import DEMO, pcm16_wav, sector_middles, tape_samples

DROPOUT = 1323  # 30 ms at 44,100 Hz


def main():
    site, tapetone, tapescan, out = sys.argv[1:5]
    width = int(sys.argv[5]) if len(sys.argv) > 5 else 1280
    with tempfile.TemporaryDirectory(prefix="tapetone-check-shot-") as work:
        clean = Path(work) / "clean.wav"
        clean.write_bytes(page_driver.run_tapetone(str(Path(tapetone).resolve()), DEMO, "DEMO", work))
        samples = tape_samples(clean.read_bytes())
        takes = []
        for n, middle in enumerate(sector_middles(tapescan, clean), 1):
            take = list(samples)
            take[middle:middle + DROPOUT] = [0] * DROPOUT
            takes.append(Path(work) / f"take{n}.wav")
            pcm16_wav(takes[-1], [take])
        with page_driver.page(site, width=width, height=3000) as browser:
            browser.choose_files("#capture-input", takes)
            browser.wait(lambda d: browser.text_of("#scan-status").startswith("Done"))
            browser.wait(lambda d: browser.find("#histogram").get_attribute("naturalWidth") not in (None, "0"))
            browser.find("#check").screenshot(out)


if __name__ == "__main__":
    main()
