// The page: CAS files converted by the converter's own WebAssembly build,
// played into a TVC with a map of the tape, and recordings checked by the
// scanner's own build. Nothing leaves the browser.
import { decodeAtFileRate } from './audio.mjs';
import { Recorder } from './record.mjs';
import { scanSamples } from './tapescan.mjs';
import { convert } from './tapetone.mjs';

const $ = (id) => document.getElementById(id);

// The tape name a CAS file gets unless it is changed: its file name without
// the extension, cut to the 16 characters the -n prompt takes.
const TYPED_NAME_MAX = 16;
function defaultTapeName(fileName) {
  const dot = fileName.lastIndexOf('.');
  return (dot > 0 ? fileName.slice(0, dot) : fileName).slice(0, TYPED_NAME_MAX);
}

// What a runtime-error stop means, in plain words (the numbers are the
// converter's own; README, "Failure behaviour").
const STOP_MEANINGS = {
  100: 'the CAS file ends before the data its header announces: it is cut short or damaged.',
  101: 'the WAV file could not be written in full: there was no room left for it.',
  103: 'a file was used that was not open: a fault in the converter.',
  203: 'there was not enough memory for the data.',
  215: 'the recording would hold more samples than a WAV file can count.',
};
// What the converter's own warnings mean.
const WARNING_MEANINGS = [
  [
    '! File ID error',
    'the file does not start with the byte every CAS file starts with, so it may not be a CAS file at all. The recording holds the head block and the data block head but no data sectors.',
  ],
  [
    '! File too large',
    'the data is more than one tape file can hold (the log gives the numbers); nothing was recorded.',
  ],
];

function meaning(result) {
  const stop = /^Runtime error (\d+) at /m.exec(result.terminal);
  if (stop) {
    const n = Number(stop[1]);
    return `Runtime error ${n}: ${STOP_MEANINGS[n] ?? `the system reported error ${n}.`} No recording was made.`;
  }
  return WARNING_MEANINGS.filter(([line]) => result.terminal.includes(line))
    .map(([line, text]) => `${line.slice(2)}: ${text}`)
    .join(' ');
}

function clock(seconds) {
  const s = Math.max(0, seconds);
  const minutes = Math.floor(s / 60);
  return `${minutes}:${(s - minutes * 60).toFixed(1).padStart(4, '0')}`;
}

function say(element, text, kind = '') {
  element.textContent = text;
  element.className = `status ${kind}`;
}

function download(name, bytes, type) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([bytes], { type }));
  a.download = name;
  a.textContent = `Download ${name}`;
  return a;
}

// The two WebAssembly programs, loaded once; every run gets a fresh instance.
async function loadTools() {
  const bytes = async (url) => new Uint8Array(await (await fetch(url)).arrayBuffer());
  const [tapetone, tapescan] = await Promise.all([bytes('tapetone.wasm'), bytes('tapescan.wasm')]);
  return {
    converter: { create: globalThis.createTapetone, wasmBinary: tapetone },
    scanner: { create: globalThis.createTapescan, wasmBinary: tapescan },
  };
}

// Playback of one tape's samples at their own rate through an AudioBuffer;
// the browser resamples to the device. Volume and polarity act on playback
// only.
class Player {
  constructor() {
    this.context = null;
    this.source = null;
    this.audio = null;
    this.offset = 0; // position while not playing, in seconds
    this.startedAt = 0; // context time at which position 0 would have played
    this.volume = 0.8;
    this.inverted = false;
    this.onEnded = () => {};
    this.resuming = null; // the context's resume while Play waits for it
  }
  get playing() {
    return this.source !== null;
  }
  get starting() {
    return this.resuming !== null;
  }
  get duration() {
    return this.audio ? this.audio.duration : 0;
  }
  get position() {
    return this.playing
      ? Math.min(this.duration, this.context.currentTime - this.startedAt)
      : this.offset;
  }
  load(audio) {
    this.halt();
    this.audio = audio;
    this.offset = 0;
  }
  async play() {
    if (!this.audio || this.playing || this.starting) return;
    if (!this.context) {
      this.context = new AudioContext();
      this.gain = new GainNode(this.context);
      this.gain.connect(this.context.destination);
      this.applyGain();
    }
    if (this.context.state !== 'running') {
      // A second Play while the first waits here must not start a second source.
      this.resuming = this.context.resume();
      try {
        await this.resuming;
      } finally {
        this.resuming = null;
      }
    }
    if (!this.audio) return; // unloaded meanwhile
    if (this.offset >= this.duration) this.offset = 0;
    const source = new AudioBufferSourceNode(this.context, { buffer: this.audio });
    source.connect(this.gain);
    source.onended = () => {
      if (this.source !== source) return;
      this.source = null;
      this.offset = this.duration;
      this.onEnded();
    };
    this.startedAt = this.context.currentTime - this.offset;
    source.start(0, this.offset);
    this.source = source;
  }
  pause() {
    if (!this.playing) return;
    this.offset = this.position;
    this.halt();
  }
  stop() {
    this.halt();
    this.offset = 0;
  }
  seek(seconds) {
    const resume = this.playing;
    this.halt();
    this.offset = Math.min(Math.max(0, seconds), this.duration);
    if (resume) this.play();
  }
  setVolume(volume) {
    this.volume = volume;
    this.applyGain();
  }
  setInverted(inverted) {
    this.inverted = inverted;
    this.applyGain();
  }
  applyGain() {
    if (this.gain) this.gain.gain.value = this.volume * (this.inverted ? -1 : 1);
  }
  halt() {
    const source = this.source;
    this.source = null;
    if (source) {
      source.onended = null;
      source.stop();
      source.disconnect();
    }
  }
}

// The tape map: every part of the recording drawn to scale, the blocks as
// buttons that go to their lead-in, and the position moving over it.
class TapeMap {
  constructor(element, onSeek) {
    this.element = element;
    this.onSeek = onSeek;
    this.map = null;
  }
  show(map) {
    this.map = map;
    const total = map.parts.at(-1).end;
    const pct = (samples) => `${(100 * samples) / total}%`;
    const strip = document.createElement('div');
    strip.className = 'strip';
    strip.setAttribute('aria-hidden', 'true');
    let sector = 0;
    for (const part of map.parts) {
      const div = document.createElement('div');
      div.className = `part ${part.kind}${part.kind === 'sector' && sector++ % 2 ? ' odd' : ''}`;
      div.style.left = pct(part.start);
      div.style.width = pct(part.end - part.start);
      strip.append(div);
    }
    this.marker = document.createElement('div');
    this.marker.className = 'marker';
    strip.append(this.marker);
    const buttons = document.createElement('div');
    buttons.className = 'blocks';
    for (const block of this.blocks()) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'block';
      button.style.left = pct(block.start);
      button.style.width = pct(block.end - block.start);
      const at = block.seek / map.rate;
      button.setAttribute('aria-label', `Go to the ${block.name} (its lead-in at ${clock(at)})`);
      button.title = `${block.name}: play from its lead-in`;
      const label = document.createElement('span');
      label.textContent = block.name;
      label.setAttribute('aria-hidden', 'true');
      button.append(label);
      button.addEventListener('click', () => this.onSeek(at));
      buttons.append(button);
    }
    this.element.replaceChildren(strip, buttons);
  }
  clear() {
    this.map = null;
    this.element.replaceChildren();
  }
  // The blocks, each from its lead-in to its lead-out.
  blocks() {
    const blocks = [];
    for (const part of this.map.parts) {
      if (part.block === '') continue;
      const last = blocks.at(-1);
      if (last && last.seek === part.seek) last.end = part.end;
      else blocks.push({ name: part.block, seek: part.seek, start: part.start, end: part.end });
    }
    return blocks;
  }
  partAt(seconds) {
    if (!this.map) return null;
    const sample = seconds * this.map.rate;
    const parts = this.map.parts;
    let lo = 0;
    let hi = parts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (parts[mid].end <= sample) lo = mid + 1;
      else hi = mid;
    }
    return parts[lo];
  }
  showPosition(seconds, duration) {
    if (this.marker) this.marker.style.left = `${duration > 0 ? (100 * seconds) / duration : 0}%`;
  }
}

class Page {
  constructor(tools) {
    this.tools = tools;
    this.tapes = [];
    this.current = null; // the tape in the player
    this.player = new Player();
    this.player.onEnded = () => this.tapeEnded();
    this.tapeMap = new TapeMap($('tape-map'), (seconds) => this.seek(seconds));
    this.histogramUrl = null;
    this.recovered = [];
    this.wire();
    this.showPlayer();
  }

  wire() {
    $('cas-input').addEventListener('change', (e) => {
      this.addCasFiles([...e.target.files]);
      e.target.value = '';
    });
    $('convert-all').addEventListener('click', () => this.convertAll());
    $('capture-input').addEventListener('change', (e) => {
      const [file] = e.target.files;
      if (file) this.checkFile(file);
      e.target.value = '';
    });
    $('check-converted').addEventListener('click', () => this.checkCurrent());
    $('channel').addEventListener('change', () => this.rescan());
    // A file dropped anywhere else is not opened by the browser in place of the page.
    for (const event of ['dragover', 'drop'])
      document.addEventListener(event, (e) => e.preventDefault());
    this.dropZone($('convert'), (files) => this.addCasFiles(files));
    this.dropZone($('check'), (files) => files[0] && this.checkFile(files[0]));
    $('play').addEventListener('click', () => this.play());
    $('pause').addEventListener('click', () => {
      this.player.pause();
      this.showPlayer();
    });
    $('stop').addEventListener('click', () => {
      this.player.stop();
      this.showPlayer();
    });
    $('volume').addEventListener('input', (e) => this.player.setVolume(e.target.value / 100));
    $('invert').addEventListener('change', (e) => this.player.setInverted(e.target.checked));
  }

  dropZone(element, take) {
    element.addEventListener('dragover', (e) => {
      e.preventDefault();
      element.classList.add('dropping');
    });
    element.addEventListener('dragleave', () => element.classList.remove('dropping'));
    element.addEventListener('drop', (e) => {
      e.preventDefault();
      element.classList.remove('dropping');
      take([...e.dataTransfer.files]);
    });
  }

  // ---- Converting ----

  async addCasFiles(files) {
    for (const file of files) {
      const tape = { file: file.name, cas: new Uint8Array(await file.arrayBuffer()) };
      this.tapes.push(tape);
      this.renderTape(tape);
    }
    $('convert-all').hidden = this.tapes.length < 2;
    this.tapes.at(-1)?.nameInput.focus();
  }

  renderTape(tape) {
    const li = document.createElement('li');
    const id = `tape-${this.tapes.length}`;
    li.innerHTML = `
      <div class="tape-head"><span class="file"></span> <span class="size"></span></div>
      <div class="tape-row">
        <label for="${id}">Tape name</label>
        <input id="${id}" type="text" maxlength="${TYPED_NAME_MAX}" spellcheck="false" autocomplete="off">
        <button type="button" class="convert">Convert</button>
      </div>
      <div class="tape-row result">
        <span class="status" role="status"></span>
        <span class="links"></span>
      </div>`;
    li.querySelector('.file').textContent = tape.file;
    li.querySelector('.size').textContent = `(${tape.cas.length.toLocaleString('en')} bytes)`;
    tape.li = li;
    tape.nameInput = li.querySelector('input');
    tape.nameInput.value = defaultTapeName(tape.file);
    tape.nameInput.addEventListener('keydown', (e) => e.key === 'Enter' && this.convertTape(tape));
    li.querySelector('.convert').addEventListener('click', () => this.convertTape(tape));
    $('tapes').append(li);
  }

  async convertAll() {
    for (const tape of this.tapes) await this.convertTape(tape);
  }

  async convertTape(tape) {
    const button = tape.li.querySelector('.convert');
    const status = tape.li.querySelector('.status');
    const links = tape.li.querySelector('.links');
    button.disabled = true;
    if (this.current === tape) this.select(null);
    say(status, 'Converting…');
    for (const a of links.querySelectorAll('a')) URL.revokeObjectURL(a.href);
    links.replaceChildren();
    tape.audio = null;
    for (const timing of ['convertMs', 'offerMs', 'readyMs']) delete tape.li.dataset[timing];
    const name = tape.nameInput.value;
    try {
      const started = performance.now();
      const result = await convert(this.tools.converter, tape.cas, name);
      tape.li.dataset.convertMs = (performance.now() - started).toFixed(1);
      tape.result = result;
      // The download is named after the tape name, as the command line's
      // WAV file would be; an empty name takes the CAS file's.
      tape.wavName = `${name || defaultTapeName(tape.file) || 'tape'}.wav`;
      $('log-title').textContent = `Conversion log of ${tape.file}, as the command line prints it`;
      $('conversion-log').textContent = result.terminal;
      const explained = meaning(result);
      say(
        $('conversion-meaning'),
        explained && `${tape.file}: ${explained}`,
        explained ? 'bad' : '',
      );
      if (explained) $('log-box').open = true;
      if (result.stderr.length > 0 || result.wav === null) {
        say(status, `Not converted: see the log.`, 'bad');
        if (this.current === tape) this.select(null);
        return;
      }
      const decoded = await this.samplesOf(result.wav);
      if (!decoded) {
        say(status, 'Nothing recorded: see the log.', 'bad');
        return;
      }
      const seconds = `${decoded.audio.duration.toFixed(1)} s`;
      const warned = result.status !== 0;
      say(
        status,
        warned ? `Recorded in part (${seconds}): see the note below.` : `Converted: ${seconds}.`,
        warned ? 'warn' : 'good',
      );
      links.append(download(tape.wavName, result.wav, 'audio/wav'));
      tape.li.dataset.offerMs = (performance.now() - started).toFixed(1);
      // The scanner's reading of the samples gives the tape map: where each
      // block and sector lies.
      tape.scan = await scanSamples(this.tools.scanner, decoded.audio, {
        recording: tape.wavName,
        description: decoded.description,
      });
      tape.audio = decoded.audio;
      const play = document.createElement('button');
      play.type = 'button';
      play.textContent = 'Put in the player';
      play.addEventListener('click', () => this.select(tape));
      links.append(' ', play);
      if (!this.current || !this.player.playing) this.select(tape);
      tape.li.dataset.readyMs = (performance.now() - started).toFixed(1);
    } catch (e) {
      say(status, `The converter stopped unexpectedly: ${e.message ?? e}`, 'bad');
    } finally {
      button.disabled = false;
    }
  }

  // The WAV's samples for the player, or null for a WAV without any (the
  // header alone, left by a file too large for the tape).
  async samplesOf(wav) {
    try {
      const decoded = await decodeAtFileRate(wav);
      return decoded.audio.length > 0 ? decoded : null;
    } catch {
      return null;
    }
  }

  // ---- Playing ----

  select(tape) {
    this.player.load(tape ? tape.audio : null);
    this.current = tape;
    for (const t of this.tapes) t.li.classList.toggle('current', t === tape);
    if (tape) this.tapeMap.show(tape.scan.map);
    else this.tapeMap.clear();
    this.showPlayer();
  }

  playableAfter(tape) {
    const playable = this.tapes.filter((t) => t.audio);
    return playable[playable.indexOf(tape) + 1] ?? null;
  }

  async play() {
    if (!this.current) return;
    await this.player.play();
    this.tick();
  }

  seek(seconds) {
    this.player.seek(seconds);
    this.showPlayer();
  }

  tapeEnded() {
    const next = $('play-next').checked ? this.playableAfter(this.current) : null;
    if (next) {
      this.select(next);
      this.play();
    } else {
      this.showPlayer();
    }
  }

  tick() {
    this.showPlayer();
    if (this.player.playing) requestAnimationFrame(() => this.tick());
  }

  showPlayer() {
    const tape = this.current;
    const duration = this.player.duration;
    const position = this.player.position;
    const part = this.tapeMap.partAt(position);
    const bar = $('position');
    bar.setAttribute('aria-valuemax', duration.toFixed(1));
    bar.setAttribute('aria-valuenow', position.toFixed(1));
    bar.setAttribute('aria-valuetext', part ? part.label : 'no tape');
    $('position-fill').style.width = `${duration > 0 ? (100 * position) / duration : 0}%`;
    this.tapeMap.showPosition(position, duration);
    $('now-part').textContent = part ? part.label : '–';
    $('elapsed').textContent = clock(position);
    $('remaining').textContent = clock(duration - position);
    const playable = this.tapes.filter((t) => t.audio);
    $('now-playing').textContent = tape
      ? `${tape.wavName}, tape ${playable.indexOf(tape) + 1} of ${playable.length}`
      : 'No tape yet: convert a CAS file first.';
    $('play').disabled = !tape || this.player.playing;
    $('pause').disabled = !this.player.playing;
    $('stop').disabled = !tape;
    $('check-converted').disabled = !tape;
  }

  // ---- Checking ----

  async checkFile(file) {
    say($('scan-status'), `Decoding ${file.name}…`);
    this.clearCheck();
    let decoded;
    try {
      decoded = await decodeAtFileRate(new Uint8Array(await file.arrayBuffer()));
    } catch {
      say($('scan-status'), `${file.name}: the browser cannot decode this file as audio.`, 'bad');
      return;
    }
    this.capture = { name: file.name, ...decoded };
    const channels = decoded.audio.numberOfChannels;
    $('channel-choice').hidden = channels < 2;
    $('channel').replaceChildren(
      ...Array.from({ length: channels }, (_, c) => new Option(`${c + 1}`, `${c}`)),
    );
    await this.rescan();
  }

  async rescan() {
    const capture = this.capture;
    if (!capture) return;
    say($('scan-status'), `Reading ${capture.name}…`);
    try {
      const result = await scanSamples(this.tools.scanner, capture.audio, {
        channel: Number($('channel').value || 0),
        recording: capture.name,
        description: capture.description,
        onProgress: (f, again) =>
          say(
            $('scan-status'),
            `Reading ${capture.name}${again ? ' a second time' : ''}: ${Math.round(100 * f)} %…`,
          ),
      });
      this.showScan(result);
    } catch (e) {
      say($('scan-status'), `The scanner stopped unexpectedly: ${e.message ?? e}`, 'bad');
    }
  }

  checkCurrent() {
    if (!this.current) return;
    this.capture = null;
    $('channel-choice').hidden = true;
    this.clearCheck();
    this.showScan(this.current.scan);
  }

  clearCheck() {
    $('scan-report').textContent = '';
    $('histogram').hidden = true;
    for (const url of this.recovered) URL.revokeObjectURL(url);
    this.recovered = [];
    $('recovered').replaceChildren();
  }

  showScan(result) {
    this.clearCheck();
    $('scan-report').textContent = result.report;
    const intact = result.files.length;
    say(
      $('scan-status'),
      intact > 0
        ? `Done: ${intact} intact ${intact === 1 ? 'file' : 'files'} recovered.`
        : 'Done: no intact file found.',
      intact > 0 ? 'good' : 'bad',
    );
    if (this.histogramUrl) URL.revokeObjectURL(this.histogramUrl);
    this.histogramUrl = URL.createObjectURL(
      new Blob([result.histogram], { type: 'image/svg+xml' }),
    );
    $('histogram').src = this.histogramUrl;
    $('histogram').hidden = false;
    for (const f of result.files) {
      const li = document.createElement('li');
      const a = download(f.name, f.bytes, 'application/octet-stream');
      this.recovered.push(a.href);
      li.append(a);
      $('recovered').append(li);
    }
  }
}

async function start() {
  try {
    const tools = await loadTools();
    const page = new Page(tools);
    page.recorder = new Recorder(tools.scanner);
    for (const input of document.querySelectorAll('input[type=file]')) input.disabled = false;
    document.body.dataset.ready = 'true';
    globalThis.tapetonePage = page;
  } catch (e) {
    say($('load-status'), `The page could not load its programs: ${e.message ?? e}`, 'bad');
  }
}

start();
