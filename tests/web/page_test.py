"""The page in headless Chromium, driven as a person would through its
labelled controls: a CAS file converted and its WAV download compared with
the command line's bytes, played with the position moving, bad CAS files
reported and the next one converted as usual, tapes played one after
another, a recording checked and its CAS download compared with tapescan's,
several recordings read as takes or separate tapes, a stereo capture, the
repair switch, a file's own rate and the histogram's legibility; no console
error, no request beyond the page's own server.

    python3 tests/web/page_test.py --site SITE --tapetone EXE --tapescan EXE \
        [--tapeplay EXE] [--scan-corpus EXE]
"""

import base64
import json
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import wave
import zipfile
from pathlib import Path

from selenium.webdriver.common.keys import Keys

import page_driver

ARGS = None
DEMO = (page_driver.EXAMPLES / "demo.cas").read_bytes()


def pcm16_wav(path, channels, rate=44100):
    """A 16-bit WAV file of CHANNELS (lists of samples, -32768..32767)."""
    with wave.open(str(path), "wb") as w:
        w.setnchannels(len(channels))
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for frame in zip(*channels):
            for v in frame:
                frames += int(v).to_bytes(2, "little", signed=True)
        w.writeframes(bytes(frames))


def tape_samples(wav_bytes):
    """The converter's 8-bit WAV as 16-bit sample values."""
    data = wav_bytes[44:]
    return [(v - 128) * 256 for v in data]


# How the histogram is drawn in the page: the picture shown at the size it is
# drawn for, and every text's box (rotated ones too) apart from every other
# and from every line, inside the picture.
HISTOGRAM_LAYOUT = """
const image = document.getElementById('histogram');
const holder = document.createElement('div');
holder.style.cssText = 'position: absolute; left: 0; top: 0; visibility: hidden';
holder.innerHTML = await (await fetch(image.src)).text();
document.body.append(holder);
const svg = holder.querySelector('svg');
const frame = svg.getBoundingClientRect();
const box = (e) => {
  const r = e.getBoundingClientRect();
  return { what: e.textContent || e.tagName, left: r.left - frame.left, right: r.right - frame.left,
           top: r.top - frame.top, bottom: r.bottom - frame.top };
};
const texts = [...svg.querySelectorAll('text')].map(box);
const lines = [...svg.querySelectorAll('line')].map(box);
holder.remove();
return { shown: image.clientWidth, drawn: image.naturalWidth, width: frame.width,
         height: frame.height, texts, lines };
"""


def histogram_faults(browser):
    """What makes the page's histogram hard to read, as readable strings."""
    layout = browser.driver.execute_script(HISTOGRAM_LAYOUT)
    faults = []
    if abs(layout["shown"] - layout["drawn"]) > 1:
        faults.append(f"drawn {layout['drawn']} px wide, shown {layout['shown']} px")
    meets = lambda a, b: (  # noqa: E731
        a["left"] < b["right"] - 1 and b["left"] < a["right"] - 1
        and a["top"] < b["bottom"] - 1 and b["top"] < a["bottom"] - 1
    )
    texts = layout["texts"]
    for i, a in enumerate(texts):
        if a["left"] < 0 or a["top"] < 0 or a["right"] > layout["width"] or a["bottom"] > layout["height"]:
            faults.append(f"{a['what']!r} outside the picture")
        faults += [f"{a['what']!r} covers {b['what']!r}" for b in texts[i + 1:] if meets(a, b)]
        faults += [f"a line crosses {a['what']!r}" for line in layout["lines"] if meets(a, line)]
    return faults


def sector_middles(tapescan, wav_path):
    """Where each data sector of WAV_PATH's one file is half read, in samples."""
    scan = subprocess.run(
        [tapescan, "--json", str(wav_path)],
        capture_output=True, text=True, check=True, timeout=page_driver.WAIT_SECONDS,
    )
    data = json.loads(scan.stdout)["files"][0]["data"]
    starts = [s["position"] for s in data["sectors"]] + [data["end"]]
    return [round(44100 * (a + b) / 2) for a, b in zip(starts, starts[1:])]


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

    # ---- The render stage: what plays is what tapeplay writes ----

    def page_bytes(self, script):
        """The bytes (a Uint8Array) SCRIPT's body returns in the page."""
        encoded = self.browser.driver.execute_script(
            script
            + """
            const bytes = await result;
            let text = '';
            for (let i = 0; i < bytes.length; i += 0x8000)
              text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
            return btoa(text);"""
        )
        return base64.b64decode(encoded)

    def tapeplay(self, files, *args):
        """tapeplay -o x.wav ARGS on FILES ({tape name: CAS bytes})."""
        paths = []
        for name, data in files.items():
            path = self.work / "tapeplay" / f"{name}.cas"
            path.parent.mkdir(exist_ok=True)
            path.write_bytes(data)
            paths.append(str(path))
        out = self.work / "x.wav"
        subprocess.run(
            [ARGS.tapeplay, "-o", str(out), "--quiet", *args, "--", *paths],
            check=True,
            timeout=page_driver.WAIT_SECONDS,
        )
        return out.read_bytes()

    def choose(self, css, value):
        self.browser.driver.execute_script(
            "const e = document.querySelector(arguments[0]); e.value = arguments[1];"
            "e.dispatchEvent(new Event('change'));",
            css,
            value,
        )

    def entry_named(self, file):
        return next(li for li in self.browser.find_all("#tapes li") if li.text.startswith(file))

    def test_4a_played_as_tapeplay_renders(self):
        b = self.browser
        entry = self.entry_named("demo.cas")
        name = entry.find_element("css selector", "input[type=text]").get_attribute("value")
        entry.find_element("css selector", "button.put-in-player").click()
        self.choose("#shape", "soft")
        b.find("#invert").click()
        level = b.find("#level")
        level.send_keys("-6", Keys.TAB)
        own = ("--lead", "0", "--shape", "soft", "--invert", "--level", "-6")
        # The tape as played at 48,000 Hz, 16-bit, as the page renders it.
        at_48k = self.page_bytes("const result = tapetonePage.playedWav(undefined, 48000);")
        self.assertEqual(at_48k, self.tapeplay({name: DEMO}, "--rate", "48000", "--bits", "16", *own))

        # What Play plays: a buffer at the context's own rate, the samples of
        # tapeplay at that rate in float.
        b.find('button[aria-label="Play"]').click()
        b.wait(lambda d: position(b)[0] > 0.2)
        rate = b.driver.execute_script("return tapetonePage.player.context.sampleRate")
        self.assertEqual(b.driver.execute_script("return tapetonePage.player.audio.sampleRate"), rate)
        played = self.page_bytes(
            "const a = tapetonePage.player.audio.getChannelData(0);"
            "const result = new Uint8Array(a.buffer, a.byteOffset, a.byteLength);"
        )
        b.find('button[aria-label="Stop"]').click()
        native = self.tapeplay({name: DEMO}, "--rate", str(rate), "--bits", "float", *own)
        self.assertEqual(played, native[44:])

        # The settings are remembered, and reset to the tape's own signal.
        b.driver.refresh()
        b.wait(lambda d: d.execute_script("return document.body.dataset.ready === 'true'"))
        self.assertEqual(b.find("#shape").get_attribute("value"), "soft")
        self.assertTrue(b.find("#invert").is_selected())
        self.assertEqual(b.find("#level").get_attribute("value"), "-6")
        b.find("#reset-signal").click()
        self.assertEqual(b.find("#shape").get_attribute("value"), "square")
        self.assertFalse(b.find("#invert").is_selected())
        self.assertEqual(b.find("#level").get_attribute("value"), "")

    def test_4b_zip_of_three_one_tape(self):
        b = self.browser
        archive = self.work / "three.zip"
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("games/ONE.cas", DEMO, compress_type=zipfile.ZIP_DEFLATED)
            z.writestr("readme.txt", b"not a tape")
            z.writestr("TWO.cas", DEMO, compress_type=zipfile.ZIP_STORED)
            z.writestr("THREE.cas", DEMO[:144] + DEMO[:143:-1], compress_type=zipfile.ZIP_DEFLATED)
        before = len(b.find_all("#tapes li"))
        b.choose_files('input[type="file"][accept*=".cas"]', [archive])
        b.wait(lambda d: len(b.find_all("#tapes li")) == before + 3)
        entries = b.find_all("#tapes li")[before:]
        names = [e.find_element("css selector", "input[type=text]").get_attribute("value") for e in entries]
        self.assertEqual(names, ["ONE", "TWO", "THREE"])
        for entry in entries:
            self.convert(entry)
        b.find("#one-tape").click()
        self.assertIn("3 tapes as one", b.text_of("#now-playing"))
        tape = self.work / "one-tape.wav"
        tape.write_bytes(self.page_bytes("const result = tapetonePage.playedWav(undefined, 44100);"))
        scan = subprocess.run(
            [ARGS.tapescan, str(tape)], capture_output=True, text=True, timeout=page_driver.WAIT_SECONDS
        )
        self.assertEqual(scan.returncode, 0, scan.stdout)
        self.assertIn("3 files found, 3 intact", scan.stdout)
        for n, name in enumerate(names, 1):
            self.assertIn(f'File {n}: "{name}"', scan.stdout)
        b.find_all("#tape-map button.block")[-1].click()
        self.assertEqual(position(b)[2], "THREE: data block lead-in")
        b.find("#one-tape").click()

    def test_4c_not_cas_files_refused_each_entry_its_log(self):
        b = self.browser
        cases = [  # file, bytes, status, what its log holds
            ("tape.wav", self.cli_wav(DEMO, "X")[:3000], "Not a CAS file: its identification byte is $52", "! File ID error"),
            ("notes.txt", b"Some notes, not a tape at all.\n" * 20, "Not a CAS file: its identification byte is $53", "! File ID error"),
            ("short.cas", DEMO[:200], "Not a CAS file: its header announces 300 data bytes, the file holds 56", "Runtime error 100 at $"),
            ("good.cas", DEMO, "Converted: 10.0 s.", "FILE write done."),
        ]
        before = len(b.find_all("#tapes li"))
        for file, data, _, _ in cases:
            self.add_cas(file, data)
        entries = b.find_all("#tapes li")[before:]
        b.find("#convert-all").click()
        b.wait(lambda d: all("Converting" not in e.text and e.find_elements("css selector", "button.show-log") for e in entries))
        for entry, (file, _, status, logged) in zip(entries, cases):
            self.assertIn(status, entry.find_element("css selector", ".status").text, file)
            offered = entry.find_elements("css selector", "a[download], button.put-in-player")
            self.assertEqual(len(offered), 2 if file == "good.cas" else 0, file)
        for entry, (file, _, _, logged) in reversed(list(zip(entries, cases))):
            entry.find_element("css selector", "button.show-log").click()
            name = file.rsplit(".", 1)[0]
            self.assertTrue(self.log().startswith(f"Please give the file name stored in the Wav file>{name}\n"), file)
            self.assertIn(logged, self.log(), file)
            self.assertIn(file, b.text_of("#log-title"))

    def test_4d_long_tape_map_on_a_phone(self):
        data = bytes((n * 37 + 11) & 0xFF for n in range(65279))  # the most a tape file holds: 255 sectors
        total = 144 + len(data)
        header = bytes([0x11, 0, (total // 128) & 0xFF, (total // 128) >> 8, total % 128]) + bytes(139)
        path = self.work / "LONGEST.cas"
        path.write_bytes(header + data)
        with page_driver.page(ARGS.site, width=390, height=844) as phone:
            phone.choose_files("#cas-input", [path])
            phone.wait_for("#tapes li .convert").click()
            phone.wait_for('a[download="LONGEST.wav"]')
            blocks = phone.find_all("#tape-map button.block")
            groups = phone.find_all("#sector-groups button.group")
            self.assertEqual(len(blocks), 2)
            self.assertEqual(len(groups), 8)  # 32 sectors each, the last 31
            self.assertEqual(groups[-1].get_attribute("aria-label")[:29], "Play sectors 225 to 255 of 25")
            labels = phone.driver.execute_script(
                "return [...document.querySelectorAll('#tape-map button, #sector-groups button')].map("
                "b => [b.firstChild.hidden ? '' : b.firstChild.textContent,"
                " b.firstChild.scrollWidth <= b.clientWidth])"
            )
            for text, fits in labels:
                self.assertTrue(fits, text)
                self.assertNotRegex(text, r"^[a-z]$", "a label cut to one letter")
            self.assertIn("data block", [t for t, _ in labels])
            # A group plays from its first sector.
            groups[2].click()
            self.assertEqual(position(phone)[2], "sector 65 of 255")
            phone.collect_logs()
            self.assertEqual([e for e in phone.console if e["level"] == "SEVERE"], [])

    # ---- Checking several recordings, channels, repairs and rates ----

    def recovered_by_tapescan(self, *args):
        """The CAS files tapescan -o ARGS writes, by name, and its exit status."""
        out = Path(tempfile.mkdtemp(dir=self.work))
        scan = subprocess.run(
            [ARGS.tapescan, "-o", str(out), *map(str, args)],
            stdout=subprocess.DEVNULL, timeout=page_driver.WAIT_SECONDS,
        )
        return {p.name: p.read_bytes() for p in out.iterdir()}, scan.returncode

    def check(self, browser, paths):
        """Chooses recordings to check; waits until they are read (or refused)."""
        browser.driver.execute_script("document.getElementById('scan-status').textContent = ''")
        browser.choose_files("#capture-input", paths)
        status = lambda: browser.text_of("#scan-status")  # noqa: E731
        browser.wait(lambda d: status() != "" and not status().startswith(("Decoding", "Reading")))
        return browser.text_of('[role="log"][aria-label="Scan report"]')

    def rechoose(self, css, value):
        self.browser.driver.execute_script("document.getElementById('scan-status').textContent = ''")
        self.choose(css, value)
        self.browser.wait(lambda d: self.browser.text_of("#scan-status").startswith("Done"))

    def test_4e_two_takes_merged_as_the_command_line_merges_them(self):
        # Two takes of one tape, each with a dropout of 30 ms in another sector.
        b = self.browser
        clean = self.work / "clean.wav"
        clean.write_bytes(self.cli_wav(DEMO, "TAKES"))
        samples = tape_samples(clean.read_bytes())
        takes = []
        for n, middle in enumerate(sector_middles(ARGS.tapescan, clean), 1):
            take = list(samples)
            take[middle:middle + 1323] = [0] * 1323
            takes.append(self.work / f"take{n}.wav")
            pcm16_wav(takes[-1], [take])
        cli, status = self.recovered_by_tapescan(*takes)
        self.assertEqual((list(cli), status), (["TAKES.cas"], 0))
        report = self.check(b, takes)
        self.assertEqual(
            b.text_of("#scan-status"),
            "Done: the recordings read as takes of one tape, 1 intact file recovered.",
        )
        self.assertIn("Take 2, take2.wav: 44100 Hz", report)
        self.assertIn("sector 1: take 2 (take 1 damaged)\n    sector 2: take 1 (take 2 damaged)", report)
        b.find('#recovered a[download="TAKES.cas"]').click()
        self.assertEqual(b.downloaded("TAKES.cas"), cli["TAKES.cas"])
        # Read as separate tapes, as tapescan --each, neither is whole.
        self.rechoose("#grouping", "2")
        self.assertEqual(
            b.text_of("#scan-status"), "Done: the recordings read as separate tapes, no intact file found."
        )
        self.assertEqual(b.find_all("#recovered a"), [])
        self.rechoose("#grouping", "0")
        self.assertIn("takes of one tape", b.text_of("#scan-status"))

    def test_4f_stereo_capture_tape_on_the_right_read_without_choosing(self):
        b = self.browser
        right = self.work / "right.wav"
        signal = tape_samples(self.cli_wav(DEMO, "RIGHT"))
        pcm16_wav(right, [[0] * len(signal), signal])
        cli, _ = self.recovered_by_tapescan("--channel", "2", right)
        self.check(b, [right])
        self.assertTrue(b.find("#channel-choice").is_displayed())
        self.assertEqual(b.find("#channel").get_attribute("value"), "", "every channel")
        b.wait_for('#recovered a[download="RIGHT.cas"]', seconds=1).click()
        self.assertEqual(b.downloaded("RIGHT.cas"), cli["RIGHT.cas"])

    def test_4f2_a_channel_chosen_as_with_channel_n(self):
        b = self.browser
        stereo, mono = self.work / "stereo.wav", self.work / "mono.wav"
        signal = tape_samples(self.cli_wav(DEMO, "CHOSEN"))
        pcm16_wav(stereo, [[0] * len(signal), signal])
        pcm16_wav(mono, [signal])
        cli, _ = self.recovered_by_tapescan("--channel", "2", stereo)
        self.check(b, [stereo])
        options = [o.text for o in b.find_all("#channel option")]
        self.assertEqual(options, ["every channel", "1", "2"])
        self.rechoose("#channel", "1")
        b.find('#recovered a[download="CHOSEN.cas"]').click()
        self.assertEqual(b.downloaded("CHOSEN.cas"), cli["CHOSEN.cas"])
        # Channel 2 of a batch with a mono recording in it: refused as tapescan refuses it.
        self.check(b, [stereo, mono])
        self.assertEqual(b.find("#channel").get_attribute("value"), "1", "the choice kept")
        self.assertEqual(b.text_of("#scan-status"), "mono.wav: no channel 2: the file has 1")
        self.rechoose("#channel", "")

    def test_4g_repairs_switched_off_as_no_repair(self):
        if not ARGS.scan_corpus:
            self.skipTest("no --scan-corpus")
        corpus = self.work / "corpus"
        corpus.mkdir()
        subprocess.run([ARGS.scan_corpus, str(corpus), "weak-bit"], check=True, timeout=page_driver.WAIT_SECONDS)
        b = self.browser
        report = self.check(b, [corpus / "weak-bit.wav"])
        self.assertIn("intact after repair", report)
        self.assertEqual(len(b.find_all("#recovered a")), 1)
        b.driver.execute_script("document.getElementById('scan-status').textContent = ''")
        b.find("#repair").click()
        b.wait(lambda d: b.text_of("#scan-status").startswith("Done"))
        report = b.text_of('[role="log"][aria-label="Scan report"]')
        self.assertIn("damaged: suspect sector 2", report)
        self.assertEqual(b.text_of("#scan-status"), "Done: no intact file found.")
        self.assertEqual(b.find_all("#recovered a"), [])
        b.find("#repair").click()

    def test_4h_a_flac_read_at_its_own_rate(self):
        b = self.browser
        wav = self.work / "rate.wav"
        wav.write_bytes(self.cli_wav(DEMO, "RATE"))
        flac = self.work / "rate.flac"
        subprocess.run(["sox", str(wav), "-r", "22050", "-b", "16", str(flac)], check=True,
                       timeout=page_driver.WAIT_SECONDS, stderr=subprocess.DEVNULL)
        report = self.check(b, [flac])
        self.assertTrue(report.startswith("Recording rate.flac: 22050 Hz, FLAC decoded by the browser, 1 channel"), report[:200])
        b.wait_for('#recovered a[download="RATE.cas"]', seconds=1)

    def test_4i_histogram_readable_on_a_wide_screen_and_a_phone(self):
        wav = self.work / "histogram.wav"
        wav.write_bytes(self.cli_wav(DEMO, "HISTOGRAM"))
        with page_driver.page(ARGS.site, width=390, height=844) as phone:
            for browser, width in ((self.browser, 1280), (phone, 390)):
                self.check(browser, [wav])
                browser.wait(lambda d: browser.find("#histogram").get_attribute("naturalWidth") not in (None, "0"))
                self.assertEqual(histogram_faults(browser), [], width)
            # Turned to landscape: drawn again for the new width.
            phone.driver.set_window_size(844, 390)
            phone.wait(lambda d: histogram_faults(phone) == [])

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
