"""The page in headless Chromium, driven as a person would through its
labelled controls: a CAS file converted and its WAV download compared with
the command line's bytes, played with the position moving, bad CAS files
reported and the next one converted as usual, tapes played one after
another, a recording checked and its CAS download compared with tapescan's;
no console error, no request beyond the page's own server.

    python3 tests/web/page_test.py --site SITE --tapetone EXE --tapescan EXE
"""

import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from selenium.webdriver.common.keys import Keys

import page_driver

ARGS = None
DEMO = (page_driver.EXAMPLES / "demo.cas").read_bytes()


def position(browser):
    bar = browser.find('[role="progressbar"]')
    return (
        float(bar.get_attribute("aria-valuenow")),
        float(bar.get_attribute("aria-valuemax")),
        bar.get_attribute("aria-valuetext"),
    )


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="tapetone-page-test-"))
        cls.context = page_driver.page(ARGS.site)
        cls.browser = cls.context.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.context.__exit__(None, None, None)
        shutil.rmtree(cls.work, ignore_errors=True)

    def add_cas(self, name, data):
        """Chooses a CAS file; returns its entry in the list of tapes."""
        path = self.work / name
        path.write_bytes(data)
        count = len(self.browser.find_all("#tapes li"))
        self.browser.choose_files('input[type="file"][accept*=".cas"]', [path])
        self.browser.wait(lambda d: len(self.browser.find_all("#tapes li")) == count + 1)
        return self.browser.find_all("#tapes li")[-1]

    def convert(self, entry, name=None):
        field = entry.find_element("css selector", "input[type=text]")
        if name is not None:
            field.clear()
            field.send_keys(name)
        entry.find_element("css selector", "button.convert").click()
        self.browser.wait(lambda d: "Converting" not in entry.text)

    def log(self):
        return self.browser.text_of('[role="log"][aria-label="Conversion log"]')

    def cli_wav(self, data, name):
        return page_driver.run_tapetone(ARGS.tapetone, data, name, self.work)

    def test_1_convert_download_and_play(self):
        b = self.browser
        entry = self.add_cas("demo.cas", DEMO)
        field = entry.find_element("css selector", "input[type=text]")
        self.assertEqual(field.get_attribute("value"), "demo")
        self.convert(entry)
        b.wait_for('a[download="demo.wav"]').click()
        wav = b.downloaded("demo.wav")
        self.assertEqual(wav, self.cli_wav(DEMO, "demo"))
        self.assertIn("Please give the file name stored in the Wav file>demo\n", self.log())
        self.assertIn("FILE write done.", self.log())

        # Played from the keyboard, the position moves and names its part.
        b.find('button[aria-label="Play"]').send_keys(Keys.ENTER)
        b.wait(lambda d: position(b)[0] >= 0.5)
        first, duration, part = position(b)
        self.assertAlmostEqual(duration, len(wav) / 44100, delta=0.1)
        self.assertIn(part, ("silence", "head block lead-in"))
        time.sleep(1.0)
        self.assertGreater(position(b)[0], first + 0.5)

        b.find('button[aria-label="Pause"]').click()
        paused = position(b)[0]
        time.sleep(0.4)
        self.assertEqual(position(b)[0], paused)

        # A block on the map plays from its lead-in.
        blocks = b.find_all("#tape-map button.block")
        self.assertEqual(len(blocks), 2)
        blocks[1].click()
        at, _, part = position(b)
        self.assertEqual(part, "data block lead-in")
        self.assertGreater(at, 4.0)

        b.find('button[aria-label="Stop"]').click()
        self.assertEqual(position(b)[0], 0.0)

    def test_2_bad_files_then_convert_again(self):
        b = self.browser
        wrong_id = bytes([DEMO[0] ^ 0xFF]) + DEMO[1:]  # the first byte identifies a CAS file
        entry = self.add_cas("wrong-identification.cas", wrong_id)
        name_field = entry.find_element("css selector", "input[type=text]")
        self.assertEqual(name_field.get_attribute("value"), "wrong-identifica")
        self.convert(entry)
        self.assertIn("! File ID error", self.log())
        self.assertIn("may not be a CAS file", b.text_of("#conversion-meaning"))

        entry = self.add_cas("cut-short.cas", DEMO[:200])
        self.convert(entry)
        self.assertIn("Runtime error 100 at $", self.log())
        self.assertIn(
            "the CAS file ends before the data its header announces",
            b.text_of("#conversion-meaning"),
        )
        self.assertEqual(entry.find_elements("css selector", "a[download]"), [])

        first = b.find_all("#tapes li")[0]
        self.convert(first, "AGAIN")
        b.wait_for('a[download="AGAIN.wav"]').click()
        self.assertEqual(b.downloaded("AGAIN.wav"), self.cli_wav(DEMO, "AGAIN"))
        self.assertNotIn("Runtime error", self.log())

    def test_3_tapes_play_one_after_another(self):
        b = self.browser
        entry = self.add_cas("second.cas", DEMO)
        self.convert(entry)
        b.wait_for('a[download="second.wav"]')
        first = b.find_all("#tapes li")[0]
        first.find_element("css selector", "button:not(.convert)").click()
        self.assertIn("AGAIN.wav", b.text_of("#now-playing"))
        b.find_all("#tape-map button.block")[1].click()
        b.find('button[aria-label="Play"]').click()
        b.wait(lambda d: "second.wav" in b.text_of("#now-playing"), seconds=15)
        b.wait(lambda d: position(b)[0] > 0.2)
        b.find('button[aria-label="Stop"]').click()

    def test_4_check_a_recording(self):
        b = self.browser
        capture = self.work / "capture.wav"
        capture.write_bytes(self.cli_wav(DEMO, "DEMO"))
        out = self.work / "recovered"
        out.mkdir()
        subprocess.run(
            [ARGS.tapescan, "-o", str(out), str(capture)],
            stdout=subprocess.DEVNULL,
            check=True,
            timeout=page_driver.WAIT_SECONDS,
        )
        b.choose_files('input[type="file"][accept*=".wav"]', [capture])
        b.wait_for('a[download="DEMO.cas"]').click()
        self.assertEqual(b.downloaded("DEMO.cas"), (out / "DEMO.cas").read_bytes())
        report = b.text_of('[role="log"][aria-label="Scan report"]')
        self.assertTrue(report.startswith("Recording capture.wav: 44100 Hz, WAV decoded by the browser"))
        self.assertIn("1 file found, 1 intact, 0 blocks with errors", report)
        self.assertTrue(b.find("#histogram").is_displayed())

        # Something that is no recording at all: said so, and the page goes on.
        not_audio = self.work / "not-audio.wav"
        not_audio.write_bytes(DEMO)
        b.choose_files('input[type="file"][accept*=".wav"]', [not_audio])
        b.wait(lambda d: "cannot decode" in b.text_of("#scan-status"))
        b.find("#check-converted").click()
        b.wait_for('#recovered a[download$=".cas"]')

    def test_5_no_console_error_no_request_elsewhere(self):
        b = self.browser
        b.collect_logs()
        errors = [e for e in b.console if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])
        elsewhere = [u for u in b.requests if not u.startswith((b.url, "blob:", "data:"))]
        self.assertEqual(elsewhere, [])

    def test_6_phone_screen(self):
        with page_driver.page(ARGS.site, width=390, height=844) as phone:
            path = self.work / "demo.cas"
            path.write_bytes(DEMO)
            phone.choose_files("#cas-input", [path])
            phone.wait_for("#tapes li .convert").click()
            phone.wait_for('a[download="demo.wav"]')
            width = phone.driver.execute_script(
                "return [document.documentElement.scrollWidth, window.innerWidth]"
            )
            self.assertLessEqual(width[0], width[1], "no sideways scrolling on a phone")
            phone.collect_logs()
            self.assertEqual([e for e in phone.console if e["level"] == "SEVERE"], [])


if __name__ == "__main__":
    page_driver.test_main(sys.modules[__name__])
