// The page's WebAssembly converter and scanner against the native programs:
// the same CAS file and tape name give the same console bytes, exit status
// and WAV bytes; the same recording gives the same scan report and CAS files.
// Runs the built site's own modules (web/build.sh OUTDIR), as the page does.
//
//   TAPETONE_SITE=OUTDIR TAPETONE_EXE=build/tapetone TAPESCAN_EXE=build/tapescan \
//     SCAN_CORPUS_EXE=build/tests/scan_corpus node tests/web/wasm_matches_native.mjs
// TAPETONE_SEED picks the random files (printed on every run).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

const site = path.resolve(process.env.TAPETONE_SITE);
const tapetoneExe = path.resolve(process.env.TAPETONE_EXE);
const tapescanExe = path.resolve(process.env.TAPESCAN_EXE);
const scanCorpusExe = path.resolve(process.env.SCAN_CORPUS_EXE);
const examples = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../examples');

const require = createRequire(import.meta.url);
const { convert, nameBytes } = await import(pathToFileURL(path.join(site, 'tapetone.mjs')));
const { GROUPINGS, scanRecordings, scanSamples } = await import(
  pathToFileURL(path.join(site, 'tapescan.mjs'))
);
const { audioFormat } = await import(pathToFileURL(path.join(site, 'audio.mjs')));
const converter = {
  create: require(path.join(site, 'tapetone.js')),
  wasmBinary: fs.readFileSync(path.join(site, 'tapetone.wasm')),
};
const scanner = {
  create: require(path.join(site, 'tapescan.js')),
  wasmBinary: fs.readFileSync(path.join(site, 'tapescan.wasm')),
};

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tapetone-web-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));
const CHILD_DEADLINE_MS = 30000;

function runNative(exe, args, input) {
  const r = spawnSync(exe, args, { cwd: work, input, timeout: CHILD_DEADLINE_MS });
  assert.equal(r.error, undefined, `${exe}: ${r.error}`);
  return r;
}

// The native program on the same bytes: `tapetone tape.cas tape.wav -n`.
function convertNative(cas, name) {
  const casPath = path.join(work, 'tape.cas');
  const wavPath = path.join(work, 'tape.wav');
  fs.writeFileSync(casPath, cas);
  fs.rmSync(wavPath, { force: true });
  const r = runNative(tapetoneExe, ['tape.cas', 'tape.wav', '-n'], nameBytes(name));
  const wav = fs.existsSync(wavPath) ? new Uint8Array(fs.readFileSync(wavPath)) : null;
  return {
    status: r.status,
    stdout: new Uint8Array(r.stdout),
    stderr: r.stderr.toString('latin1'),
    wav,
  };
}

// A runtime-error report's code locations are the build's own: offsets into
// the native executable there, into the WebAssembly module here; and what
// the compilers inline differs, so the number of callers listed differs too.
// What must agree is the form, the error number and the failed location's
// line pair; every line, callers too, must have the form.
const LOCATION = /\$[0-9A-F]{8}/g;
function reportShape(stderr) {
  if (stderr === '') return { head: '', callers: 0 };
  const lines = stderr.split('\r\n');
  assert.match(lines[0], /^Runtime error \d+ at \$[0-9A-F]{8}$/, stderr);
  assert.equal(lines[1], '  ' + lines[0].slice(lines[0].indexOf('$')), stderr);
  const callers = lines.slice(2, -2);
  for (const line of callers) assert.match(line, /^ {2}\$[0-9A-F]{8}$/, stderr);
  assert.ok(callers.length <= 9, stderr);
  assert.deepEqual(lines.slice(-2), ['', ''], stderr);
  return {
    head: lines.slice(0, 2).join('\r\n').replace(LOCATION, '$XXXXXXXX'),
    callers: callers.length,
  };
}

async function assertSameConversion(cas, name, what) {
  const web = await convert(converter, cas, name);
  const native = convertNative(cas, name);
  assert.equal(web.status, native.status, `${what}: exit status`);
  assert.deepEqual(web.stdout, native.stdout, `${what}: standard output`);
  const webStderr = Buffer.from(web.stderr).toString('latin1');
  assert.equal(reportShape(webStderr).head, reportShape(native.stderr).head, `${what}: report`);
  assert.equal(web.wav === null, native.wav === null, `${what}: WAV file written`);
  if (web.wav !== null)
    assert.ok(Buffer.from(web.wav).equals(Buffer.from(native.wav)), `${what}: WAV bytes`);
  return web;
}

// Small deterministic generator, so that a failing case can be run again.
const seed = Number(process.env.TAPETONE_SEED ?? Date.now() % 1000000);
console.log(`TAPETONE_SEED=${seed}`);
function generator(s) {
  let x = s >>> 0 || 1;
  const next = () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x;
  };
  return {
    below: (n) => next() % n,
    chance: (p) => next() / 2 ** 32 < p,
    bytes: (n) => Uint8Array.from({ length: n }, () => next() & 0xff),
  };
}

// The CAS header's fields the cases set (format/cas_header.h): the
// identification byte, and the total size as whole 128-byte blocks and the
// bytes of the last one, header included. The rest of the header is random.
const CAS_HEADER_SIZE = 144;
const CAS_ID = 0x11;
function casFile(rng, dataSize, { id, total }) {
  const cas = new Uint8Array(CAS_HEADER_SIZE + dataSize);
  cas.set(rng.bytes(cas.length));
  cas[0] = id;
  const blocks = Math.floor(total / 128) & 0xffff;
  const last = total % 128;
  cas.set([blocks & 0xff, blocks >> 8, last, 0], 2);
  return cas;
}

// A tape name as typed: letters, spaces, bytes beyond ASCII, and now and
// then a control character, a line end or Ctrl-Z inside it.
function tapeName(rng) {
  const picks = [
    () => 0x41 + rng.below(26),
    () => 0x61 + rng.below(26),
    () => 0x30 + rng.below(10),
    () => 0x20,
    () => 0x80 + rng.below(128),
    () => [0x09, 0x0d, 0x0a, 0x1a][rng.below(4)],
  ];
  const weights = [6, 3, 2, 2, 1, 1];
  const pick = () => {
    let w = rng.below(15);
    let i = 0;
    while (w >= weights[i]) w -= weights[i++];
    return picks[i]();
  };
  return Uint8Array.from({ length: rng.below(24) }, pick);
}

test('the bundled sample converts to the same bytes', async () => {
  const cas = fs.readFileSync(path.join(examples, 'demo.cas'));
  const web = await assertSameConversion(cas, 'DEMO', 'demo.cas');
  assert.equal(web.status, 0);
  assert.match(
    web.terminal,
    /^Please give the file name stored in the Wav file>DEMO\n- Size stored/,
  );
});

test('random CAS files: sizes, header bytes, names', async () => {
  const rng = generator(seed);
  // Sizes that matter: none, one sector and a byte either side, the most
  // that fits on tape and one more, past the data buffer; then random ones.
  // Two cases are set beyond their size, a wrong identification byte and a
  // header that announces more than is there, so that every seed reaches the
  // reported damage and the stop, not only most.
  const cases = [0, 1, 255, 256, 257, 4096, 65279, 65280, 65530].map((size) => ({ size }));
  cases.push({ size: 300, id: CAS_ID ^ 0x01 }, { size: 300, beyond: 200 });
  for (let i = 0; i < 24; i++) cases.push({ size: rng.below(rng.chance(0.8) ? 3000 : 66000) });
  const statuses = {};
  for (const [i, { size, id: setId, beyond }] of cases.entries()) {
    const id = setId ?? (rng.chance(0.85) ? CAS_ID : rng.below(256));
    let total = CAS_HEADER_SIZE + size + (beyond ?? 0); // what the header should say
    if (setId === undefined && beyond === undefined) {
      if (rng.chance(0.15))
        total += 1 + rng.below(600); // announces more than is there
      else if (rng.chance(0.1)) total = rng.below(0x10000); // anything at all
    }
    const cas = casFile(rng, size, { id, total });
    const name = tapeName(rng);
    const web = await assertSameConversion(
      cas,
      name,
      `case ${i}: ${size} data bytes, total ${total}, id ${id}`,
    );
    statuses[web.status] = (statuses[web.status] ?? 0) + 1;
  }
  console.log('exit statuses of the random cases (status: count):', statuses);
  // The cases reach the orderly end, the reported damage and the stop.
  assert.deepEqual(Object.keys(statuses).sort(), ['0', '1', '100']);
});

test('a file cut short: runtime error 100 reported alike', async () => {
  const rng = generator(seed + 1);
  const cas = casFile(rng, 100, { id: CAS_ID, total: CAS_HEADER_SIZE + 300 });
  const web = await assertSameConversion(cas, 'SHORT', 'cut short');
  assert.equal(web.status, 100);
  assert.match(web.terminal, /Runtime error 100 at \$[0-9A-F]{8}\n {2}\$[0-9A-F]{8}\n/);
  assert.ok(reportShape(Buffer.from(web.stderr).toString('latin1')).callers >= 1, 'callers listed');
});

test('a fresh instance for every conversion: a failed run leaves nothing behind', async () => {
  const cas = fs.readFileSync(path.join(examples, 'demo.cas'));
  const first = await convert(converter, cas, 'AGAIN');
  await convert(converter, cas.subarray(0, 200), 'BROKEN');
  const again = await convert(converter, cas, 'AGAIN');
  assert.equal(again.status, 0);
  assert.ok(Buffer.from(again.wav).equals(Buffer.from(first.wav)));
});

// The samples of a WAV file of 8- or 16-bit PCM, scaled as tapescan reads
// them, as a decoded recording: what the browser's decoder hands the page.
function decodedWav(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let at = 12;
  let format = null;
  for (;;) {
    const id = String.fromCharCode(...bytes.subarray(at, at + 4));
    const size = view.getUint32(at + 4, true);
    if (id === 'fmt ') {
      format = {
        channels: view.getUint16(at + 10, true),
        rate: view.getUint32(at + 12, true),
        bits: view.getUint16(at + 22, true),
      };
    } else if (id === 'data') {
      const frames = Math.floor(size / ((format.bits / 8) * format.channels));
      const planes = Array.from({ length: format.channels }, () => new Float32Array(frames));
      for (let i = 0; i < frames; i++) {
        for (let c = 0; c < format.channels; c++) {
          const k = i * format.channels + c;
          planes[c][i] =
            format.bits === 8
              ? (bytes[at + 8 + k] - 128) / 128
              : view.getInt16(at + 8 + 2 * k, true) / 32768;
        }
      }
      return {
        sampleRate: format.rate,
        numberOfChannels: format.channels,
        length: frames,
        getChannelData: (c) => planes[c],
      };
    }
    at += 8 + size + (size & 1);
  }
}

// A 16-bit WAV file of the given planes.
function wavFile(rate, planes) {
  const channels = planes.length;
  const frames = planes[0].length;
  const data = frames * channels * 2;
  const bytes = new Uint8Array(44 + data);
  const view = new DataView(bytes.buffer);
  const text = (at, s) => [...s].forEach((ch, i) => (bytes[at + i] = ch.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + data, true);
  text(8, 'WAVEfmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, channels, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * channels * 2, true);
  view.setUint16(32, channels * 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, data, true);
  for (let i = 0; i < frames; i++)
    for (let c = 0; c < channels; c++) {
      const v = Math.max(-32768, Math.min(32767, Math.round(planes[c][i] * 32768)));
      view.setInt16(44 + 2 * (i * channels + c), v, true);
    }
  return bytes;
}

// A report with the sample descriptions left out, which say how each
// program read the samples.
const withoutDescription = (report) =>
  report.replace(/(: \d+ Hz, ).*?(, \d+ channels?)/g, '$1...$2');

// tapescan -o on the recording, and the page's scanner on its samples: the
// same report (each recording line's sample description aside, which says
// how each read the samples) and the same CAS files. CHANNEL -1: every
// channel, as tapescan reads them without --channel.
async function assertSameScan(wavName, wavBytes, channel) {
  fs.writeFileSync(path.join(work, wavName), wavBytes);
  const outDir = fs.mkdtempSync(path.join(work, 'out-'));
  const chosen = channel < 0 ? [] : ['--channel', String(channel + 1)];
  const native = runNative(tapescanExe, ['-o', outDir, ...chosen, wavName]);
  const web = await scanSamples(scanner, decodedWav(wavBytes), {
    channel,
    recording: wavName,
    description: 'decoded',
  });
  assert.equal(
    withoutDescription(web.report),
    withoutDescription(native.stdout.toString('latin1')),
  );
  const nativeFiles = fs.readdirSync(outDir).sort();
  assert.deepEqual(web.files.map((f) => f.name).sort(), nativeFiles);
  for (const f of web.files)
    assert.ok(Buffer.from(f.bytes).equals(fs.readFileSync(path.join(outDir, f.name))), f.name);
  return web;
}

test('the scanner reads the converted sample as tapescan does', async () => {
  const cas = fs.readFileSync(path.join(examples, 'demo.cas'));
  const { wav } = await convert(converter, cas, 'DEMO');
  const web = await assertSameScan('demo.wav', wav, 0);
  assert.deepEqual(
    web.files.map((f) => f.name),
    ['DEMO.cas'],
  );
  assert.match(web.histogram, /^<svg/);
  // The tape map covers the recording from its first sample to its last.
  const parts = web.map.parts;
  assert.equal(parts[0].start, 0);
  assert.equal(parts.at(-1).end, decodedWav(wav).length);
  for (let i = 1; i < parts.length; i++) assert.equal(parts[i].start, parts[i - 1].end);
  assert.deepEqual(
    [...new Set(parts.map((p) => p.label))],
    [
      'silence',
      'head block lead-in',
      'head block',
      'lead-out',
      'data block lead-in',
      'data block head',
      'sector 1 of 2',
      'sector 2 of 2',
    ],
  );
});

test('the scanner reads a rough capture as tapescan does', async () => {
  // The converted sample as a stereo capture at 48 kHz: the left channel
  // only hiss, the right one the signal inverted, quieter, off centre, with
  // noise and a speed 2 % fast.
  const cas = fs.readFileSync(path.join(examples, 'demo.cas'));
  const tape = decodedWav((await convert(converter, cas, 'ROUGH')).wav).getChannelData(0);
  const rng = generator(seed + 2);
  const noise = () => (rng.below(2001) - 1000) / 1000;
  const rate = 48000;
  const step = (44100 / rate) * 1.02;
  const frames = Math.floor(tape.length / step);
  const left = Float32Array.from({ length: frames }, () => 0.02 * noise());
  const right = Float32Array.from({ length: frames }, (_, i) => {
    const t = i * step;
    const k = Math.floor(t);
    const v = tape[k] + (tape[Math.min(k + 1, tape.length - 1)] - tape[k]) * (t - k);
    return -0.3 * v + 0.1 + 0.03 * noise();
  });
  const web = await assertSameScan('rough.wav', wavFile(rate, [left, right]), 1);
  assert.deepEqual(
    web.files.map((f) => f.name),
    ['ROUGH.cas'],
  );
  // No channel chosen: the right one read, or both where both carry it.
  await assertSameScan('rough.wav', wavFile(rate, [left, right]), -1);
  const both = await assertSameScan('both.wav', wavFile(rate, [right, right]), -1);
  assert.match(both.report, /\nMerged from 2 channels\n/);
});

test('the scanner reads a capture a second time as tapescan does', async () => {
  // The converted sample under a whistle at 5 kHz, nearly the signal's
  // height: the first reading's low-pass lets it move the crossings, the
  // second reading's takes it out.
  const cas = fs.readFileSync(path.join(examples, 'demo.cas'));
  const tape = decodedWav((await convert(converter, cas, 'WHISTLE')).wav).getChannelData(0);
  const whistled = Float32Array.from(
    tape,
    (v, i) => 0.4 * v + 0.35 * Math.sin((2 * Math.PI * 5000 * i) / 44100),
  );
  const web = await assertSameScan('whistle.wav', wavFile(44100, [whistled]), 0);
  assert.match(web.report, /read a second time/);
  assert.deepEqual(
    web.files.map((f) => f.name),
    ['WHISTLE.cas'],
  );
});

test('several recordings are told apart and merged as tapescan does', async () => {
  // Two takes of one tape, each with a sector lost under a dropout (the
  // first take's sector 1, the second's sector 2), and another tape.
  const cas = fs.readFileSync(path.join(examples, 'demo.cas'));
  const tape = (name) => convert(converter, cas, name).then((r) => decodedWav(r.wav));
  const clean = await tape('DEMO');
  const { map } = await scanSamples(scanner, clean, { recording: 'clean' });
  const sector = (n) => map.parts.find((p) => p.label === `sector ${n} of 2`);
  const dropped = (n) => {
    const samples = Float32Array.from(clean.getChannelData(0));
    const { start, end } = sector(n);
    samples.fill(0, (start + end) / 2, (start + end) / 2 + 0.03 * 44100);
    return wavFile(44100, [samples]);
  };
  const recordings = {
    'take1.wav': dropped(1),
    'take2.wav': dropped(2),
    'other.wav': (await convert(converter, cas, 'OTHER')).wav,
  };
  for (const [name, bytes] of Object.entries(recordings)) fs.writeFileSync(path.join(work, name), bytes);
  const cases = [
    // recordings, grouping, tapescan's option, merged as, files recovered, exit status
    [['take1.wav', 'take2.wav'], GROUPINGS.byFiles, [], 'takes', ['DEMO.cas'], 0],
    [['take1.wav', 'other.wav'], GROUPINGS.byFiles, [], 'separate', ['OTHER.cas'], 1],
    [['take1.wav', 'take2.wav', 'other.wav'], GROUPINGS.byFiles, [], 'separate', ['DEMO.cas', 'OTHER.cas'], 0],
    [['take1.wav', 'other.wav'], GROUPINGS.takes, ['--takes'], 'takes', ['OTHER.cas'], 1],
    [['take1.wav', 'take2.wav'], GROUPINGS.each, ['--each'], 'separate', [], 1],
  ];
  for (const [names, grouping, option, mergedAs, recovered, status] of cases) {
    const what = `${names} ${option}`;
    const outDir = fs.mkdtempSync(path.join(work, 'out-'));
    const native = runNative(tapescanExe, ['-o', outDir, ...option, ...names]);
    const web = await scanRecordings(
      scanner,
      names.map((n) => ({ audio: decodedWav(recordings[n]), recording: n, description: 'decoded' })),
      { grouping },
    );
    assert.equal(web.mergedAs, mergedAs, what);
    // The page has no --keep-damaged to offer.
    const nativeReport = native.stdout.toString('latin1').replaceAll(' (--keep-damaged writes it)', '');
    assert.equal(withoutDescription(web.report), withoutDescription(nativeReport), what);
    assert.equal(native.status, status, what);
    assert.deepEqual(web.files.map((f) => f.name).sort(), recovered, what);
    const nativeFiles = fs.readdirSync(outDir, { recursive: true }).filter((f) => f.endsWith('.cas'));
    assert.deepEqual(nativeFiles.map((f) => path.basename(f)).sort(), recovered, what);
    for (const f of web.files) {
      const at = nativeFiles.find((n) => path.basename(n) === f.name);
      assert.ok(Buffer.from(f.bytes).equals(fs.readFileSync(path.join(outDir, at))), `${what}: ${f.name}`);
    }
  }
});

test('repairs are made or left as tapescan makes them or leaves them with --no-repair', async () => {
  // A sector whose CRC holds only with its weakest bit flipped (tools/scan_corpus.cpp).
  const dir = fs.mkdtempSync(path.join(work, 'corpus-'));
  const made = spawnSync(scanCorpusExe, [dir, 'weak-bit'], { timeout: CHILD_DEADLINE_MS });
  assert.equal(made.status, 0, `${scanCorpusExe}: ${made.stderr}`);
  const recording = path.join(dir, 'weak-bit.wav');
  const audio = decodedWav(new Uint8Array(fs.readFileSync(recording)));
  for (const [repair, option, verdict] of [
    [true, [], /intact after repair/],
    [false, ['--no-repair'], /damaged: suspect sector 2/],
  ]) {
    const outDir = fs.mkdtempSync(path.join(work, 'out-'));
    const native = runNative(tapescanExe, ['-o', outDir, ...option, recording]);
    const web = await scanSamples(scanner, audio, { recording, repair, description: 'decoded' });
    const nativeReport = native.stdout.toString('latin1').replaceAll(' (--keep-damaged writes it)', '');
    assert.equal(withoutDescription(web.report), withoutDescription(nativeReport), `${option}`);
    assert.match(web.report, verdict);
    assert.deepEqual(web.files.map((f) => f.name), fs.readdirSync(outDir), `${option}`);
  }
});

test('samples louder than any recording are bounded as tapescan bounds them', async () => {
  // The browser hands over floats as a file has them: infinities, NaN and
  // the float's largest values, here in the head block's lead-in. tapescan
  // reads the same floats from a 32-bit float WAV file.
  const cas = fs.readFileSync(path.join(examples, 'demo.cas'));
  const tape = decodedWav((await convert(converter, cas, 'LOUD')).wav).getChannelData(0);
  for (const values of [[Infinity, -Infinity, NaN], [NaN], [3e38, -3e38, 1e30]]) {
    const samples = Float32Array.from(tape);
    samples.set(values, 66150);
    const bytes = new Uint8Array(44 + 4 * samples.length);
    const view = new DataView(bytes.buffer);
    bytes.set(new TextEncoder().encode('RIFF....WAVEfmt '), 0);
    bytes.set(new TextEncoder().encode('data'), 36);
    view.setUint32(4, bytes.length - 8, true);
    view.setUint32(16, 16, true); // the fmt chunk's size
    view.setUint16(20, 3, true); // IEEE float
    view.setUint16(22, 1, true); // channels
    view.setUint32(24, 44100, true);
    view.setUint32(28, 4 * 44100, true); // bytes a second
    view.setUint16(32, 4, true); // bytes a frame
    view.setUint16(34, 32, true); // bits a sample
    view.setUint32(40, 4 * samples.length, true);
    samples.forEach((v, i) => view.setFloat32(44 + 4 * i, v, true));
    fs.writeFileSync(path.join(work, 'loud.wav'), bytes);
    const native = runNative(tapescanExe, ['-o', fs.mkdtempSync(path.join(work, 'out-')), 'loud.wav']);
    const audio = { sampleRate: 44100, numberOfChannels: 1, length: samples.length, getChannelData: () => samples };
    const web = await scanSamples(scanner, audio, { recording: 'loud.wav', description: 'decoded' });
    assert.equal(withoutDescription(web.report), withoutDescription(native.stdout.toString('latin1')), `${values}`);
    assert.deepEqual(web.files.map((f) => f.name), ['LOUD.cas'], `${values}`);
  }
});

test('the rate of a recording is read from its header, whatever the container', () => {
  // Half a second of tone at 22,050 Hz, as the encoders write it.
  const made = (name, command) => {
    const r = spawnSync(command[0], command.slice(1), { cwd: work, timeout: CHILD_DEADLINE_MS });
    assert.equal(r.status, 0, `${command.join(' ')}: ${r.stderr}`);
    return new Uint8Array(fs.readFileSync(path.join(work, name)));
  };
  const source = ['-n', '-r', '22050', '-c', '1'];
  const tone = ['synth', '0.5', 'sine', '1000'];
  // An ID3v2 tag of 20 bytes of padding, as a tagger may put before a FLAC file.
  const id3 = (bytes) => new Uint8Array([...Buffer.from('ID3'), 3, 0, 0, 0, 0, 0, 20, ...new Uint8Array(20), ...bytes]);
  const flac = made('rate.flac', ['sox', ...source, 'rate.flac', ...tone]);
  const cases = [
    ['WAV', made('rate.wav', ['sox', ...source, '-b', '16', 'rate.wav', ...tone])],
    ['AIFF', made('rate.aiff', ['sox', ...source, '-b', '16', 'rate.aiff', ...tone])],
    ['FLAC', flac],
    ['FLAC', id3(flac)],
    ['Ogg Vorbis', made('rate.ogg', ['sox', ...source, 'rate.ogg', ...tone])],
    ['MP3', made('rate.mp3', ['sox', ...source, 'rate.mp3', ...tone])],
  ];
  for (const [container, bytes] of cases)
    assert.deepEqual(audioFormat(bytes), { container, rate: 22050 }, container);
});

// ---- The render stage: the page's build against tapeplay ----

const tapeplayExe = path.resolve(process.env.TAPEPLAY_EXE);
const { createRenderStage, renderWav } = await import(pathToFileURL(path.join(site, 'tapeplay.mjs')));
const stage = await createRenderStage({
  create: require(path.join(site, 'tapeplay.js')),
  wasmBinary: fs.readFileSync(path.join(site, 'tapeplay.wasm')),
});

// `tapeplay -o x.wav` on FILES ({name, cas}: each written as NAME.cas, so
// that its tape name is NAME) with ARGS.
function tapeplayNative(files, args) {
  const paths = files.map(({ name, cas }) => {
    const p = path.join(work, `${name}.cas`);
    fs.writeFileSync(p, cas);
    return p;
  });
  fs.rmSync(path.join(work, 'x.wav'), { force: true });
  const r = runNative(tapeplayExe, ['-o', 'x.wav', '--quiet', ...args, '--', ...paths]);
  assert.equal(r.status, 0, `tapeplay: ${r.stderr}`);
  return new Uint8Array(fs.readFileSync(path.join(work, 'x.wav')));
}

// The page's settings as tapeplay's options.
function tapeplayArgs(rate, bits, s, { lead, gap }) {
  return [
    '--rate', `${rate}`, '--bits', `${bits}`, '--shape', s.shape,
    ...(s.invert ? ['--invert'] : []),
    ...(s.level === null ? [] : ['--level', `${s.level}`]),
    ...(s.stereo === 'mono' ? [] : ['--stereo', s.stereo]),
    '--lead', `${lead}`, '--gap', `${gap}`,
  ];
}

test('the render stage renders as tapeplay does, one file and several on one tape', async () => {
  const rng = generator(seed + 7);
  const demo = new Uint8Array(fs.readFileSync(path.join(examples, 'demo.cas')));
  const random = casFile(rng, 1000 + rng.below(3000), { id: CAS_ID, total: 0 });
  const size = random.length;
  random.set([Math.floor(size / 128) & 0xff, Math.floor(size / 128) >> 8, size % 128], 2);
  const files = [];
  for (const [name, cas] of [['DEMO', demo], ['RANDOM', random], ['AGAIN', demo]])
    files.push({ name, cas, wav: (await convert(converter, cas, name)).wav });
  const own = { shape: 'square', invert: false, level: null, stereo: 'mono' };
  const cases = [
    [files.slice(0, 1), 48000, 16, { ...own, shape: 'soft' }, { lead: 0, gap: 2 }],
    [files.slice(0, 1), 44100, 8, own, { lead: 0, gap: 2 }],
    [files, 48000, 16, { shape: 'sine', invert: true, level: -6, stereo: 'opposite' }, { lead: 1, gap: 2 }],
    [files, 22050, 'float', { shape: 'soft', invert: false, level: -20, stereo: 'left' }, { lead: 0, gap: 0.5 }],
    [files.slice(1), 96000, 16, { ...own, invert: true, stereo: 'both' }, { lead: 0, gap: 3 }],
  ];
  for (const [tapeFiles, rate, bits, settings, gaps] of cases) {
    const what = `${tapeFiles.map((f) => f.name)} at ${rate} Hz, ${bits}, ${JSON.stringify(settings)}`;
    stage.makeTape(tapeFiles, gaps);
    const web = renderWav(stage, rate, settings, bits);
    const native = tapeplayNative(tapeFiles, tapeplayArgs(rate, bits, settings, gaps));
    assert.equal(web.length, native.length, `${what}: size`);
    assert.ok(Buffer.from(web).equals(Buffer.from(native)), `${what}: bytes`);
  }
  // The converter's own format is the converter's WAV itself.
  stage.makeTape(files.slice(0, 1), { lead: 0 });
  assert.ok(Buffer.from(renderWav(stage, 44100, own, 8)).equals(Buffer.from(files[0].wav)));
});

test('the render stage refuses what tapeplay refuses, with its reason', () => {
  const demo = new Uint8Array(fs.readFileSync(path.join(examples, 'demo.cas')));
  const wrongId = demo.slice();
  wrongId[0] ^= 0xff;
  const cases = [
    [wrongId, /^not a CAS file: its identification byte is \$EE, not \$11$/],
    [demo.slice(0, 200), /^its header announces 300 data bytes, the file holds 56$/],
    [new TextEncoder().encode('RIFF....WAVEfmt '), /^not a CAS file: its identification byte is \$52/],
    [demo.slice(0, 100), /^its CAS header is cut short: 100 of 144 bytes$/],
    [demo, null],
  ];
  for (const [cas, reason] of cases) {
    const refusal = stage.refusal(cas);
    if (reason === null) assert.equal(refusal, null);
    else assert.match(refusal ?? '', reason);
    fs.writeFileSync(path.join(work, 'x.cas'), cas);
    const r = runNative(tapeplayExe, ['-o', 'x.wav', 'x.cas']);
    if (reason !== null) assert.ok(r.stderr.toString().includes(`x.cas: ${refusal}`), r.stderr.toString());
  }
});

test('the page names its downloads as tapescan -o names its files', async () => {
  // Recordings of the scanner's fixed set (tools/scan_corpus.cpp) whose tape
  // names must be made safe, told apart or cut to length: a name twice, a
  // slash, a dash first, none, bytes beyond ASCII, 120 and 98 letters (twice),
  // and files not written, damaged or cut short.
  const names = [
    'same-name-twice',
    'name-unsafe',
    'name-dash',
    'name-empty',
    'name-high-bytes',
    'name-long',
    'name-long-twice',
    'name-long-damaged',
    'name-long-cut-in-data',
  ];
  const dir = fs.mkdtempSync(path.join(work, 'corpus-'));
  const made = spawnSync(scanCorpusExe, [dir, ...names], { timeout: CHILD_DEADLINE_MS });
  assert.equal(made.status, 0, `${scanCorpusExe}: ${made.stderr}`);
  for (const name of names) {
    const wav = new Uint8Array(fs.readFileSync(path.join(dir, `${name}.wav`)));
    const outDir = fs.mkdtempSync(path.join(work, 'out-'));
    const native = runNative(tapescanExe, ['-o', outDir, path.join(dir, `${name}.wav`)]);
    assert.ok(native.status <= 1, `${name}: ${native.stderr}`);
    const web = await scanSamples(scanner, decodedWav(wav), { recording: name });
    const nativeFiles = fs.readdirSync(outDir).sort();
    assert.deepEqual(web.files.map((f) => f.name).sort(), nativeFiles, name);
    for (const f of web.files)
      assert.ok(Buffer.from(f.bytes).equals(fs.readFileSync(path.join(outDir, f.name))), f.name);
  }
});
