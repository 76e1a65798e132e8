"""The page's own figures in headless Chromium: the bytes it loads before it
can be used, and how long it takes to convert the largest CAS file that fits
on tape (65,279 data bytes), next to the native program on the same file.
It reports; it asserts no time.

    python3 tests/web/page_bench.py SITE TAPETONE [RUNS]
"""

import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlparse

import page_driver

# The CAS header's fields set here (format/cas_header.h): the identification
# byte, and the total size, header included, as whole 128-byte blocks and
# the bytes of the last one.
CAS_HEADER_SIZE = 144
CAS_ID = 0x11
LARGEST = 65279  # MAX_TAPE_DATA, format/tape_layout.h


def largest_cas():
    total = CAS_HEADER_SIZE + LARGEST
    header = bytearray(CAS_HEADER_SIZE)
    header[0] = CAS_ID
    header[2:6] = bytes([(total // 128) & 0xFF, (total // 128) >> 8, total % 128, 0])
    return bytes(header) + bytes((i * 7 + 3) & 0xFF for i in range(LARGEST))


# Clicks Convert on the last tape in the list and reads the page's own
# timings from the click: the converter's run (a fresh instance, the run, the
# WAV read out of its memory), the WAV offered for download (decoded too),
# and the tape ready to play with its map drawn.
CONVERT_AND_TIME = """
const done = arguments[arguments.length - 1];
const entry = document.querySelector('#tapes li:last-child');
const observer = new MutationObserver(() => {
  if (!entry.dataset.readyMs) return;
  observer.disconnect();
  const ms = (name) => Number(entry.dataset[name]);
  done({convert: ms('convertMs'), offer: ms('offerMs'), ready: ms('readyMs')});
});
observer.observe(entry, {subtree: true, attributes: true});
entry.querySelector('button.convert').click();
"""


def median_ms(values):
    return f"{statistics.median(values):7.1f} ms (min {min(values):.1f})"


def main():
    site, tapetone = sys.argv[1], str(Path(sys.argv[2]).resolve())
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    work = Path(tempfile.mkdtemp(prefix="tapetone-bench-"))
    cas = work / "largest.cas"
    cas.write_bytes(largest_cas())

    with page_driver.page(site) as browser:
        browser.collect_logs()
        loaded = {urlparse(u).path: n for u, n in browser.loaded.items() if u.startswith(browser.url)}
        print(f"page load: {sum(loaded.values()):,} bytes received, headers included:")
        for path, received in sorted(loaded.items()):
            print(f"  {path:16} {received:>9,}")

        browser.choose_files("#cas-input", [cas])
        browser.wait_for("#tapes li")
        results = []
        for _ in range(runs + 1):  # the first run warms the browser up
            results.append(browser.driver.execute_async_script(CONVERT_AND_TIME))
        results = results[1:]

    native = []
    for _ in range(runs):
        started = time.perf_counter()
        page_driver.run_tapetone(tapetone, cas.read_bytes(), "LARGEST", work)
        native.append(1000 * (time.perf_counter() - started))
    wav_bytes = (work / "tape.wav").stat().st_size

    print(f"largest file ({LARGEST:,} data bytes, WAV {wav_bytes:,} bytes), median of {runs} runs:")
    print(f"  page: conversion (fresh instance, run, WAV read out)  {median_ms([r['convert'] for r in results])}")
    print(f"  page: WAV offered for download (and decoded)         {median_ms([r['offer'] for r in results])}")
    print(f"  page: ready to play, tape map drawn                  {median_ms([r['ready'] for r in results])}")
    print(f"  native tapetone process, for comparison               {median_ms(native)}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
