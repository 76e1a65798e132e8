"""The page's own figures in headless Chromium: the bytes it loads before it
can be used, how long it takes to convert the largest CAS file that fits on
tape (65,279 data bytes), and to render it at 48,000 Hz in the soft shape,
next to the native programs on the same file. It reports, in the rows of
the README's table; it asserts no time.

    python3 tests/web/page_bench.py SITE TAPETONE TAPEPLAY [RUNS]
"""

import shutil
import statistics
import subprocess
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
# WAV read out of its memory), the WAV offered for download, and the tape in
# the player with its map drawn (the render stage's tape made of it).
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


# The tape in the player rendered at 48,000 Hz, soft: as Play renders it
# (the tape made again in the render stage, float samples into an
# AudioBuffer), and as "the tape as played" downloads it (16-bit WAV).
RENDER_AND_TIME = """
const page = tapetonePage;
page.settings.shape = 'soft';
let started = performance.now();
const audio = page.player.render({ sampleRate: 48000 });
const play = performance.now() - started;
started = performance.now();
const wav = page.playedWav(undefined, 48000);
const download = performance.now() - started;
return { play, download, frames: audio.length, bytes: wav.length };
"""


def native_ms(command, runs):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=page_driver.WAIT_SECONDS)
        times.append(1000 * (time.perf_counter() - started))
    return times


def median_ms(values):
    return f"{statistics.median(values):7.1f} ms (min {min(values):.1f})"


def main():
    site = sys.argv[1]
    tapetone, tapeplay = (str(Path(p).resolve()) for p in sys.argv[2:4])
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    work = Path(tempfile.mkdtemp(prefix="tapetone-bench-"))
    cas = work / "largest.cas"
    cas.write_bytes(largest_cas())

    with page_driver.page(site) as browser:
        browser.collect_logs()
        loaded = {urlparse(u).path: n for u, n in browser.loaded.items() if u.startswith(browser.url)}
        print(f"page load: {sum(loaded.values()):,} bytes received over {len(loaded)} requests, "
              "headers included:")
        for path, received in sorted(loaded.items()):
            print(f"  {path:16} {received:>9,}")
        modules = sum(n for p, n in loaded.items() if p.endswith((".wasm", ".js")))

        browser.choose_files("#cas-input", [cas])
        browser.wait_for("#tapes li")
        results = []
        for _ in range(runs + 1):  # the first run warms the browser up
            results.append(browser.driver.execute_async_script(CONVERT_AND_TIME))
        results = results[1:]
        renders = [browser.driver.execute_script(RENDER_AND_TIME) for _ in range(runs + 1)][1:]

    native = []
    for _ in range(runs):
        started = time.perf_counter()
        page_driver.run_tapetone(tapetone, cas.read_bytes(), "LARGEST", work)
        native.append(1000 * (time.perf_counter() - started))
    wav_bytes = (work / "tape.wav").stat().st_size
    native_render = native_ms(
        [tapeplay, "-o", str(work / "x.wav"), "--quiet", "--rate", "48000", "--shape", "soft",
         "--bits", "16", "--lead", "0", str(cas)],  # tape name "largest", as the page's
        runs,
    )
    if (work / "x.wav").stat().st_size != renders[0]["bytes"]:
        raise SystemExit(f"the page's tape as played, {renders[0]['bytes']:,} bytes, differs in "
                         f"size from tapeplay's, {(work / 'x.wav').stat().st_size:,}")

    timings = [  # (what, README row, milliseconds)
        ("page: conversion (fresh instance, run, WAV read out)",
         "conversion: a fresh instance, the run, the WAV read out of its memory",
         [r["convert"] for r in results]),
        ("page: WAV offered for download", "the WAV offered for download",
         [r["offer"] for r in results]),
        ("page: in the player, tape map drawn",
         "in the player, the tape map drawn (the render stage's tape made of the WAV)",
         [r["ready"] for r in results]),
        (f"page: rendered for Play, 48 kHz soft ({renders[0]['frames']:,} frames)",
         "rendered for Play at 48,000 Hz, soft (float samples into an AudioBuffer)",
         [r["play"] for r in renders]),
        ("page: the tape as played, 48 kHz soft 16-bit WAV",
         "the tape as played, 48,000 Hz soft, as a 16-bit WAV",
         [r["download"] for r in renders]),
        ("native tapetone process, for comparison",
         "the native `tapetone` process on the same file, for comparison", native),
        ("native tapeplay -o, 48 kHz soft 16-bit, for comparison",
         "the native `tapeplay -o x.wav --rate 48000 --shape soft --bits 16`, for comparison",
         native_render),
    ]
    print(f"largest file ({LARGEST:,} data bytes, WAV {wav_bytes:,} bytes), median of {runs} runs:")
    for what, _, values in timings:
        print(f"  {what:60} {median_ms(values)}")
    print("\nREADME rows:")
    total = sum(loaded.values())
    print(f"| bytes the page loads before it can be used ({len(loaded)} files, headers included) "
          f"| {total:,} |")
    print(f"| of them the three WebAssembly modules and their glue | {modules:,} |")
    for _, row, values in timings:
        print(f"| {row} | {statistics.median(values):,.0f} ms |")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
