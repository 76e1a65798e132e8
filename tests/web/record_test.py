"""The page's Record control in headless Chromium, fed by Chromium's fake
capture device playing a tapetone recording of two files in real time: the
level meter moves, what the scanner hears shows as it comes, each file gets
its own entry with its CAS download the moment it has been read (the bytes
exactly tapescan's), and Stop listening in the middle of a block reports it
cut short. No console error, no request beyond the page's own server.

    python3 tests/web/record_test.py --site SITE --tapetone EXE --tapescan EXE
"""

import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import page_driver

ARGS = None
DEMO = (page_driver.EXAMPLES / "demo.cas").read_bytes()
CAS_HEADER_SIZE = 144  # format/cas_header.h
WAV_HEADER_SIZE = 44  # the converter's WAV header
SILENCE = 128  # the converter's 8-bit silence
RATE = 44100
# The recording plays in real time: about 11 seconds a file.
PLAYED_SECONDS = 40


def joined_recording(wavs):
    """The converter's 8-bit WAV recordings one after another, a second of
    silence after each."""
    data = b"".join(w[WAV_HEADER_SIZE:] + bytes([SILENCE]) * RATE for w in wavs)
    header = bytearray(wavs[0][:WAV_HEADER_SIZE])
    header[4:8] = (len(data) + 36).to_bytes(4, "little")
    header[40:44] = len(data).to_bytes(4, "little")
    return bytes(header) + data


def stop_if_listening(browser):
    """Leaves the page as the next test expects it, even after a failure."""
    stop = browser.find('button[aria-label="Stop listening"]')
    if stop.get_attribute("disabled") is None:
        stop.click()


def meter(browser):
    return int(browser.find('[role="meter"]').get_attribute("aria-valuenow"))


def heard(browser):
    return browser.driver.execute_script(
        "return [...document.querySelectorAll('#heard p')].map((p) => p.textContent)"
    )


class RecordTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tapetone-record-test-"))
        wavs = [page_driver.run_tapetone(ARGS.tapetone, DEMO, n, cls.work) for n in ("ONE", "TWO")]
        cls.capture = cls.work / "capture.wav"
        cls.capture.write_bytes(joined_recording(wavs))
        cls.recovered = cls.work / "recovered"
        cls.recovered.mkdir()
        subprocess.run(
            [ARGS.tapescan, "-o", str(cls.recovered), str(cls.capture)],
            stdout=subprocess.DEVNULL,
            check=True,
            timeout=page_driver.WAIT_SECONDS,
        )
        flags = [
            "--use-fake-ui-for-media-stream",  # the line input granted without asking
            "--use-fake-device-for-media-stream",
            # Played once from its start for each getUserMedia, not looped.
            f"--use-file-for-fake-audio-capture={cls.capture}%noloop",
        ]
        cls.context = page_driver.page(ARGS.site, extra_flags=flags)
        cls.browser = cls.context.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.context.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_1_each_file_as_it_is_heard(self):
        b = self.browser
        self.addCleanup(stop_if_listening, b)
        b.find('button[aria-label="Record"]').click()
        b.wait(lambda d: "Listening at" in b.text_of("#listen-status"))
        levels = set()
        first_at = None
        deadline = time.monotonic() + PLAYED_SECONDS
        while time.monotonic() < deadline:
            levels.add(meter(b))
            names = [a.get_attribute("download") for a in b.find_all("#heard-files a")]
            if names == ["ONE.cas"] and first_at is None:
                # The first file is offered while the second is still to come.
                first_at = heard(b)
                self.assertNotIn("Start the tape", b.text_of("#listen-status"))
                self.assertFalse(any("TWO" in line for line in first_at), first_at)
            if names == ["ONE.cas", "TWO.cas"]:
                break
            time.sleep(0.05)
        self.assertIsNotNone(first_at, "ONE.cas offered on its own first")
        # The status follows what was heard: the last file, no longer "Start the tape."
        b.wait(
            lambda d: b.text_of("#listen-status")
            == 'Listening at 44100 Hz: 2 files heard, the last "TWO" intact; listening for the next.'
        )
        self.assertEqual(
            [a.get_attribute("download") for a in b.find_all("#heard-files a")],
            ["ONE.cas", "TWO.cas"],
        )
        # The meter rose with the tape and fell back in the silences.
        self.assertIn(0, levels)
        self.assertGreater(max(levels), 50)

        lines = heard(b)
        for expected in (
            'Head block "ONE": type $01, 300 bytes, CRC good',
            "Sector 1 of 2: 256 bytes, CRC good",
            "Sector 2 of 2: 44 bytes, CRC good",
            'File "ONE": intact',
            'Head block "TWO": type $01, 300 bytes, CRC good',
            'File "TWO": intact',
        ):
            self.assertIn(expected, lines)
        # The recording's lead-in begins 1.0 s in. Under load the capture
        # device starts playing before the page listens, so up to a few
        # tenths of that second may go unheard; it can never come out later.
        found = re.fullmatch(r"Lead-in found at (\d+\.\d) s: speed 10\d\.\d %", lines[0])
        self.assertIsNotNone(found, lines[0])
        self.assertTrue(0.5 <= float(found[1]) <= 1.0, lines[0])
        self.assertEqual(sum(line.startswith("Lead-in found") for line in lines), 4)

        for name in ("ONE.cas", "TWO.cas"):
            b.find(f'#heard-files a[download="{name}"]').click()
            cas = b.downloaded(name)
            self.assertEqual(cas, (self.recovered / name).read_bytes(), name)
            self.assertEqual(cas[CAS_HEADER_SIZE:], DEMO[CAS_HEADER_SIZE:], name)

        b.find('button[aria-label="Stop listening"]').click()
        self.assertEqual(b.text_of("#listen-status"), "Stopped listening: 2 files heard.")
        report = b.text_of('[role="log"][aria-label="Listening report"]')
        self.assertTrue(report.startswith("Recording the line input: 44100 Hz"), report)
        self.assertTrue(report.endswith("\n2 files found, 2 intact, 0 blocks with errors\n"))
        self.assertEqual(meter(b), 0)

    def test_2_stop_in_the_middle_of_a_block(self):
        b = self.browser
        self.addCleanup(stop_if_listening, b)
        entries = len(b.find_all("#heard-files li"))
        b.find('button[aria-label="Record"]').click()
        # The data block has begun; its first sector takes most of a second.
        b.wait(
            lambda d: sum(line.startswith("Lead-in found") for line in heard(b)) == 2,
            seconds=PLAYED_SECONDS,
        )
        time.sleep(0.3)
        b.find('button[aria-label="Stop listening"]').click()
        lines = heard(b)
        self.assertTrue(lines[-2].startswith("Sector 1 of 2: cut short after "), lines[-3:])
        self.assertEqual(lines[-1], 'File "ONE": incomplete')
        items = b.find_all("#heard-files li")
        self.assertEqual(len(items), entries + 1, "its own entry")
        self.assertEqual(items[-1].find_elements("css selector", "a"), [])
        self.assertIn('"ONE": incomplete', items[-1].text)
        self.assertEqual(b.text_of("#listen-status"), "Stopped listening: 1 file heard.")
        self.assertIsNone(b.find('button[aria-label="Record"]').get_attribute("disabled"))

    def test_3_no_console_error_no_request_elsewhere(self):
        b = self.browser
        b.collect_logs()
        self.assertEqual([e for e in b.console if e["level"] == "SEVERE"], [])
        elsewhere = [u for u in b.requests if not u.startswith((b.url, "blob:", "data:"))]
        self.assertEqual(elsewhere, [])


if __name__ == "__main__":
    page_driver.test_main(sys.modules[__name__])
