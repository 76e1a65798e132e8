// The page: CAS files (alone or in ZIP archives) converted by the
// converter's own WebAssembly build, played into a TVC through tapeplay's
// render stage with a map of the tape, and recordings checked by the
// scanner's own build. Nothing leaves the browser.
import { decodeAtFileRate } from './audio.mjs';
import { Recorder } from './record.mjs';
import { createRenderStage, OWN_SIGNAL, renderAudioBuffer, renderWav } from './tapeplay.mjs';
import { ScanRefusal, scanRecordings } from './tapescan.mjs';
import { convert } from './tapetone.mjs';
import { isZip, zipMembers } from './zip.mjs';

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

// The three WebAssembly programs, loaded once; every conversion and scan
// gets a fresh instance, the render stage one for the page.
async function loadTools() {
  const bytes = async (url) => new Uint8Array(await (await fetch(url)).arrayBuffer());
  const [tapetone, tapescan, tapeplay] = await Promise.all(
    ['tapetone.wasm', 'tapescan.wasm', 'tapeplay.wasm'].map(bytes),
  );
  return {
    converter: { create: globalThis.createTapetone, wasmBinary: tapetone },
    scanner: { create: globalThis.createTapescan, wasmBinary: tapescan },
    stage: await createRenderStage({ create: globalThis.createTapeplay, wasmBinary: tapeplay }),
  };
}

// Silence before the first file and between files, as tapeplay --lead and
// --gap: the converter's recording starts with a silence of its own.
const TAPE_GAPS = { lead: 0, gap: 2 };

// The rendering settings, kept between visits.
const SETTINGS_KEY = 'tapetone.settings';
function loadSettings() {
  try {
    const saved = JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? '{}');
    return { ...OWN_SIGNAL, oneTape: false, ...saved };
  } catch {
    return { ...OWN_SIGNAL, oneTape: false };
  }
}

// File names made of a tape name: what the command line's WAV would be
// called, and the tape as played.
const playedName = (wavName) => wavName.replace(/\.wav$/, '-played.wav');

// Playback through an AudioBuffer rendered at the AudioContext's own rate,
// so that the browser resamples nothing; the samples are rendered when Play
// first needs them (RENDER(context) gives the buffer). Volume acts on
// playback only.
class Player {
  constructor() {
    this.context = null;
    this.source = null;
    this.audio = null;
    this.render = null;
    this.length = 0; // seconds
    this.offset = 0; // position while not playing, in seconds
    this.startedAt = 0; // context time at which position 0 would have played
    this.volume = 0.8;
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
    return this.length;
  }
  get position() {
    return this.playing
      ? Math.min(this.duration, this.context.currentTime - this.startedAt)
      : this.offset;
  }
  // A tape of SECONDS, or none (null).
  load(tape) {
    this.halt();
    this.render = tape ? tape.render : null;
    this.length = tape ? tape.seconds : 0;
    this.audio = null;
    this.offset = 0;
  }
  // The same tape rendered anew (other settings), from where it is.
  rerender() {
    const resume = this.playing;
    this.offset = this.position;
    this.halt();
    this.audio = null;
    if (resume) this.play();
  }
  ensureContext() {
    if (!this.context) {
      this.context = new AudioContext();
      this.gain = new GainNode(this.context);
      this.gain.connect(this.context.destination);
      this.applyGain();
    }
    return this.context;
  }
  async play() {
    if (!this.render || this.playing || this.starting) return;
    this.ensureContext();
    if (this.context.state !== 'running') {
      // A second Play while the first waits here must not start a second source.
      this.resuming = this.context.resume();
      try {
        await this.resuming;
      } finally {
        this.resuming = null;
      }
    }
    if (!this.render) return; // unloaded meanwhile
    if (!this.audio) this.audio = this.render(this.context);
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
  applyGain() {
    if (this.gain) this.gain.gain.value = this.volume;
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

// Sectors in a group of the map's second row: the fewest of these that
// keep a data block to at most MAX_GROUPS groups.
const GROUP_SIZES = [1, 2, 4, 8, 16, 32, 64, 128, 256];
const MAX_GROUPS = 8;

// A button on the map at [START, END) of TOTAL samples that plays from AT
// seconds; LABELS are its visible texts, longest first, the first that fits
// shown (none where none fits: a label is never cut).
function mapButton(className, start, end, total, at, labels, ariaLabel, onSeek) {
  const pct = (samples) => `${(100 * samples) / total}%`;
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.style.left = pct(start);
  button.style.width = pct(end - start);
  button.setAttribute('aria-label', ariaLabel);
  button.title = ariaLabel;
  button.dataset.labels = JSON.stringify(labels);
  const label = document.createElement('span');
  label.setAttribute('aria-hidden', 'true');
  button.append(label);
  button.addEventListener('click', () => onSeek(at));
  return button;
}

// The tape map: every part of the recording drawn to scale, the blocks as
// buttons that go to their lead-in, on a long data block groups of sectors
// as buttons below it, and the position moving over it.
class TapeMap {
  constructor(element, groupsElement, onSeek) {
    this.element = element;
    this.groupsElement = groupsElement;
    this.onSeek = onSeek;
    this.map = null;
    new ResizeObserver(() => this.fitLabels()).observe(element);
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
    const groups = [];
    for (const block of this.blocks()) {
      const at = block.seek / map.rate;
      const short = block.kind.split(' ')[0]; // "head", "data"
      const labels =
        block.file === null
          ? [block.kind, short]
          : [`${block.file}: ${block.kind}`, `${block.file}: ${short}`, block.file, short];
      const name = `Go to the ${block.name} (its lead-in at ${clock(at)})`;
      const { start, end } = block;
      buttons.append(mapButton('block', start, end, total, at, labels, name, this.onSeek));
      groups.push(...this.sectorGroups(block, total));
    }
    this.element.replaceChildren(strip, buttons);
    this.groupsElement.replaceChildren(...groups);
    this.groupsElement.hidden = groups.length === 0;
    this.fitLabels();
  }
  // The sector groups of a data block, as buttons that play from the
  // group's first sector.
  sectorGroups(block, total) {
    const sectors = block.parts.filter((p) => p.kind === 'sector');
    if (sectors.length < 2) return [];
    const size =
      GROUP_SIZES.find((n) => Math.ceil(sectors.length / n) <= MAX_GROUPS) ?? sectors.length;
    const count = sectors.at(-1).label.replace(/.* of /, '');
    const groups = [];
    for (let i = 0; i < sectors.length; i += size) {
      const first = sectors[i];
      const last = sectors[Math.min(i + size, sectors.length) - 1];
      const at = first.start / this.map.rate;
      const span = first === last ? `${first.sector}` : `${first.sector}–${last.sector}`;
      const what =
        first === last ? `sector ${first.sector}` : `sectors ${first.sector} to ${last.sector}`;
      const of = block.file === null ? '' : ` of ${block.file}`;
      const name = `Play ${what} of ${count}${of} (from ${clock(at)})`;
      groups.push(
        mapButton('group', first.start, last.end, total, at, [span, `${first.sector}`], name,
          this.onSeek),
      );
    }
    return groups;
  }
  // Each button shows the longest of its labels that fits it whole.
  fitLabels() {
    const buttons = [this.element, this.groupsElement].flatMap((e) => [
      ...e.querySelectorAll('button'),
    ]);
    for (const button of buttons) {
      const span = button.firstChild;
      span.hidden = false;
      const labels = JSON.parse(button.dataset.labels);
      let fits = false;
      for (const label of labels) {
        span.textContent = label;
        if (span.scrollWidth <= button.clientWidth) {
          fits = true;
          break;
        }
      }
      if (!fits) span.hidden = true;
    }
  }
  clear() {
    this.map = null;
    this.element.replaceChildren();
    this.groupsElement.replaceChildren();
    this.groupsElement.hidden = true;
  }
  // The blocks, each from its lead-in to its end, with their parts.
  blocks() {
    const blocks = [];
    const several = (this.map.files ?? []).length > 1;
    for (const part of this.map.parts) {
      if (part.block === '') continue;
      const last = blocks.at(-1);
      const file = several ? this.map.files[part.file] : null;
      const name = file === null ? part.block : `${file}: ${part.block}`;
      if (last && last.seek === part.seek) {
        last.end = part.end;
        last.parts.push(part);
      } else {
        const { seek, start, end } = part;
        blocks.push({ name, kind: part.block, file, seek, start, end, parts: [part] });
      }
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
    this.tapeMap = new TapeMap($('tape-map'), $('sector-groups'), (seconds) => this.seek(seconds));
    this.histogramUrl = null;
    this.recovered = [];
    this.settings = loadSettings();
    this.wire();
    this.showSettings();
    this.showPlayer();
  }

  // ---- Settings of the signal played and downloaded as played ----

  showSettings() {
    const s = this.settings;
    $('shape').value = s.shape;
    $('invert').checked = s.invert;
    $('level').value = s.level === null ? '' : `${s.level}`;
    $('stereo').value = s.stereo;
    $('one-tape').checked = s.oneTape;
  }

  changeSettings(change) {
    const before = JSON.stringify(this.settings);
    Object.assign(this.settings, change);
    try {
      localStorage.setItem(SETTINGS_KEY, JSON.stringify(this.settings));
    } catch {
      // storage refused (a private window): the settings last for this visit
    }
    this.showSettings();
    if (JSON.stringify(this.settings) === before) return;
    if ('oneTape' in change) this.select(this.current);
    else this.player.rerender();
  }

  readLevel() {
    const text = $('level').value.trim();
    const level = Number(text);
    if (text === '' || !Number.isFinite(level)) return null;
    return Math.min(0, Math.max(-60, level));
  }

  wire() {
    $('cas-input').addEventListener('change', (e) => {
      this.addCasFiles([...e.target.files]);
      e.target.value = '';
    });
    $('convert-all').addEventListener('click', () => this.convertAll());
    $('capture-input').addEventListener('change', (e) => {
      const files = [...e.target.files];
      if (files.length > 0) this.checkFiles(files);
      e.target.value = '';
    });
    $('check-converted').addEventListener('click', () => this.checkCurrent());
    for (const id of ['channel', 'grouping', 'repair'])
      $(id).addEventListener('change', () => this.rescan());
    new ResizeObserver(() => this.fitHistogram()).observe($('histogram').parentElement);
    // A file dropped anywhere else is not opened by the browser in place of the page.
    for (const event of ['dragover', 'drop'])
      document.addEventListener(event, (e) => e.preventDefault());
    this.dropZone($('convert'), (files) => this.addCasFiles(files));
    this.dropZone($('check'), (files) => files.length > 0 && this.checkFiles(files));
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
    const setting = (id, take) =>
      $(id).addEventListener('change', (e) => this.changeSettings(take(e.target)));
    setting('invert', (t) => ({ invert: t.checked }));
    setting('shape', (t) => ({ shape: t.value }));
    setting('stereo', (t) => ({ stereo: t.value }));
    setting('level', () => ({ level: this.readLevel() }));
    setting('one-tape', (t) => ({ oneTape: t.checked }));
    $('reset-signal').addEventListener('click', () => this.changeSettings({ ...OWN_SIGNAL }));
    $('download-played').addEventListener('click', () => this.downloadPlayed());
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

  // CAS files, and the CAS files of ZIP archives in archive order, each
  // named after its file; an archive that cannot be read gets an entry
  // saying why.
  async addCasFiles(files) {
    for (const file of files) {
      const bytes = new Uint8Array(await file.arrayBuffer());
      if (!isZip(bytes)) {
        this.addTape({ file: file.name, cas: bytes });
        continue;
      }
      let members;
      try {
        members = await zipMembers(bytes, (name) => /\.cas$/i.test(name));
        if (members.length === 0) throw new Error('the ZIP archive holds no CAS file');
      } catch (e) {
        this.addTape({ file: file.name, cas: bytes, archiveError: e.message });
        continue;
      }
      for (const m of members)
        this.addTape({ file: m.name.replace(/.*\//, ''), archive: file.name, cas: m.bytes });
    }
    $('convert-all').hidden = this.tapes.length < 2;
    this.tapes.at(-1)?.nameInput.focus();
  }

  addTape(tape) {
    this.tapes.push(tape);
    this.renderTape(tape);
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
      </div>
      <p class="status"></p>`;
    li.querySelector('.file').textContent = tape.archive
      ? `${tape.file} (from ${tape.archive})`
      : tape.file;
    li.querySelector('.size').textContent = `(${tape.cas.length.toLocaleString('en')} bytes)`;
    tape.li = li;
    tape.nameInput = li.querySelector('input');
    tape.note = li.querySelector('p.status');
    tape.nameInput.value = defaultTapeName(tape.file);
    tape.nameInput.addEventListener('keydown', (e) => e.key === 'Enter' && this.convertTape(tape));
    li.querySelector('.convert').addEventListener('click', () => this.convertTape(tape));
    if (tape.archiveError) {
      li.querySelector('.convert').disabled = true;
      tape.nameInput.disabled = true;
      say(li.querySelector('.status'), `Not opened: ${tape.archiveError}.`, 'bad');
    }
    $('tapes').append(li);
  }

  async convertAll() {
    for (const tape of this.tapes) if (!tape.archiveError) await this.convertTape(tape);
  }

  // The log, meaning and note of TAPE's last conversion in the log box,
  // named after it.
  showLog(tape, open = true) {
    if (!tape.result) return;
    $('log-title').textContent = `Conversion log of ${tape.file}, as the command line prints it`;
    $('conversion-log').textContent = tape.result.terminal;
    const explained = tape.explained;
    say($('conversion-meaning'), explained && `${tape.file}: ${explained}`, explained ? 'bad' : '');
    if (open) {
      $('log-box').open = true;
      $('log-box').scrollIntoView({ block: 'nearest' });
    }
  }

  async convertTape(tape) {
    const button = tape.li.querySelector('.convert');
    const status = tape.li.querySelector('.status');
    const links = tape.li.querySelector('.links');
    const note = tape.note;
    button.disabled = true;
    const wasInPlayer = this.inPlayer(tape);
    say(status, 'Converting…');
    say(note, '');
    for (const a of links.querySelectorAll('a')) URL.revokeObjectURL(a.href);
    links.replaceChildren();
    tape.wav = null;
    tape.scan = null;
    if (wasInPlayer) this.select(this.current === tape ? null : this.current);
    for (const timing of ['convertMs', 'offerMs', 'readyMs']) delete tape.li.dataset[timing];
    const name = tape.nameInput.value;
    try {
      const started = performance.now();
      const refusal = this.tools.stage.refusal(tape.cas);
      const result = await convert(this.tools.converter, tape.cas, name);
      tape.li.dataset.convertMs = (performance.now() - started).toFixed(1);
      tape.result = result;
      // The download is named after the tape name, as the command line's
      // WAV file would be; an empty name takes the CAS file's.
      tape.tapeName = name || defaultTapeName(tape.file) || 'tape';
      tape.wavName = `${tape.tapeName}.wav`;
      tape.explained = meaning(result);
      const logButton = document.createElement('button');
      logButton.type = 'button';
      logButton.className = 'show-log';
      logButton.textContent = 'Log';
      logButton.setAttribute('aria-label', `Show the conversion log of ${tape.file}`);
      logButton.addEventListener('click', () => this.showLog(tape));
      this.showLog(tape, tape.explained !== '' || refusal !== null);
      if (refusal !== null) {
        // Not played nor offered: the converter would make no whole tape of it.
        const reason = refusal.replace(/^not a CAS file: /, '');
        const verdict = /^too large/.test(reason) ? 'Not recorded' : 'Not a CAS file';
        say(status, `${verdict}: ${reason}.`, 'bad');
        if (tape.explained) say(note, tape.explained, 'bad');
        links.append(logButton);
        return;
      }
      if (result.stderr.length > 0 || result.wav === null) {
        say(status, 'Not converted: see its log.', 'bad');
        if (tape.explained) say(note, tape.explained, 'bad');
        links.append(logButton);
        return;
      }
      tape.wav = result.wav;
      const samples = result.wav.length - 44;
      const seconds = `${(samples / 44100).toFixed(1)} s`;
      say(status, `Converted: ${seconds}.`, 'good');
      const play = document.createElement('button');
      play.type = 'button';
      play.className = 'put-in-player';
      play.textContent = 'Put in the player';
      play.addEventListener('click', () => this.select(tape));
      links.append(play, ' ', download(tape.wavName, result.wav, 'audio/wav'));
      const played = document.createElement('button');
      played.type = 'button';
      played.className = 'download-played';
      played.textContent = `Download ${playedName(tape.wavName)}`;
      played.setAttribute(
        'aria-label',
        `Download ${playedName(tape.wavName)}, the tape as played with the settings below`,
      );
      played.addEventListener('click', () => this.downloadPlayed([tape], playedName(tape.wavName)));
      links.append(' ', played, ' ', logButton);
      tape.li.dataset.offerMs = (performance.now() - started).toFixed(1);
      if (wasInPlayer || !this.current || !this.player.playing) this.select(tape);
      tape.li.dataset.readyMs = (performance.now() - started).toFixed(1);
    } catch (e) {
      say(status, `The converter stopped unexpectedly: ${e.message ?? e}`, 'bad');
    } finally {
      button.disabled = false;
    }
  }

  // ---- Playing ----

  playable() {
    return this.tapes.filter((t) => t.wav);
  }

  // The files in the player: the tape chosen, or every converted tape as one.
  playerFiles(tape = this.current) {
    if (!tape) return [];
    return this.settings.oneTape ? this.playable() : [tape];
  }

  inPlayer(tape) {
    return this.playerFiles().includes(tape);
  }

  // The tape of FILES made in the render stage: its map, and how to render it.
  makeTape(files) {
    return this.tools.stage.makeTape(
      files.map((t) => ({ cas: t.cas, wav: t.wav, name: t.tapeName })),
      TAPE_GAPS,
    );
  }

  select(tape) {
    this.current = tape && tape.wav ? tape : null;
    const files = this.playerFiles();
    for (const t of this.tapes) t.li.classList.toggle('current', files.includes(t));
    if (files.length > 0) {
      const map = this.makeTape(files);
      this.player.load({
        seconds: map.samples / map.rate,
        render: (context) => {
          // The stage holds one tape: the player's made again where a
          // download has put another in it since.
          this.makeTape(files);
          return renderAudioBuffer(this.tools.stage, context, this.settings);
        },
      });
      this.tapeMap.show(map);
    } else {
      this.player.load(null);
      this.tapeMap.clear();
    }
    this.showPlayer();
  }

  // The tape of FILES (the player's by default) as played with the
  // settings, at the device's own rate, 16-bit, as tapeplay -o writes it.
  playedWav(files = this.playerFiles(), rate = this.player.ensureContext().sampleRate) {
    this.makeTape(files);
    return renderWav(this.tools.stage, rate, this.settings, 16);
  }

  downloadPlayed(files = this.playerFiles(), name = null) {
    if (files.length === 0) return;
    const first = files[0].wavName;
    const wavName =
      name ??
      (files.length > 1
        ? `${first.slice(0, -4)}-and-${files.length - 1}-more-played.wav`
        : playedName(first));
    const a = download(wavName, this.playedWav(files), 'audio/wav');
    a.hidden = true;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  }

  playableAfter(tape) {
    const playable = this.playable();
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
    const onward = $('play-next').checked && !this.settings.oneTape;
    const next = onward ? this.playableAfter(this.current) : null;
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
    const files = this.playerFiles();
    const several = files.length > 1;
    const fileOf = (p) => this.tapeMap.map.files[p.file] ?? '';
    const label = part ? (several ? `${fileOf(part)}: ${part.label}` : part.label) : null;
    bar.setAttribute('aria-valuetext', label ?? 'no tape');
    $('position-fill').style.width = `${duration > 0 ? (100 * position) / duration : 0}%`;
    this.tapeMap.showPosition(position, duration);
    $('now-part').textContent = label ?? '–';
    $('elapsed').textContent = clock(position);
    $('remaining').textContent = clock(duration - position);
    const playable = this.playable();
    $('now-playing').textContent = !tape
      ? 'No tape yet: convert a CAS file first.'
      : several
        ? `${files.length} tapes as one: ${files.map((t) => t.wavName).join(', ')}`
        : `${tape.wavName}, tape ${playable.indexOf(tape) + 1} of ${playable.length}`;
    $('play').disabled = !tape || this.player.playing;
    $('pause').disabled = !this.player.playing;
    $('stop').disabled = !tape;
    $('check-converted').disabled = !tape;
    $('download-played').disabled = !tape;
  }

  // ---- Checking ----

  // Recordings chosen together are read together, as tapescan given them
  // all: takes of one tape where they share a file, separate tapes where not
  // (or as the choice below says).
  async checkFiles(files) {
    this.clearCheck();
    this.captures = null;
    const captures = [];
    for (const file of files) {
      say($('scan-status'), `Decoding ${file.name}…`);
      try {
        captures.push({
          name: file.name,
          ...(await decodeAtFileRate(new Uint8Array(await file.arrayBuffer()))),
        });
      } catch {
        say($('scan-status'), `${file.name}: the browser cannot decode this file as audio.`, 'bad');
        return;
      }
    }
    this.captures = captures;
    const channels = Math.max(...captures.map((c) => c.audio.numberOfChannels));
    const chosen = $('channel').value;
    $('channel-choice').hidden = channels < 2;
    $('channel').replaceChildren(
      new Option('every channel', ''),
      ...Array.from({ length: channels }, (_, c) => new Option(`${c + 1}`, `${c}`)),
    );
    if (Number(chosen) < channels) $('channel').value = chosen;
    await this.rescan();
  }

  // The choices below the recordings, as tapescan's options: --channel,
  // --takes or --each, --no-repair.
  scanChoices() {
    const channel = $('channel').value;
    return {
      channel: channel === '' ? undefined : Number(channel),
      grouping: Number($('grouping').value),
      repair: $('repair').checked,
    };
  }

  async rescan() {
    const captures = this.captures;
    if (!captures) return;
    // A reading started since (other choices) has the last word.
    const run = (this.scanRun = (this.scanRun ?? 0) + 1);
    const what = captures.length === 1 ? captures[0].name : `${captures.length} recordings`;
    say($('scan-status'), `Reading ${what}…`);
    const choices = this.scanChoices();
    try {
      const recordings = captures.map((c) => ({
        audio: c.audio,
        recording: c.name,
        description: c.description,
        channel: choices.channel,
      }));
      const result = await scanRecordings(this.tools.scanner, recordings, {
        ...choices,
        onProgress: (f, again, index) => {
          const time = again ? ' a second time' : '';
          const done = `${Math.round(100 * f)} %`;
          if (run === this.scanRun)
            say($('scan-status'), `Reading ${captures[index].name}${time}: ${done}…`);
        },
      });
      if (run === this.scanRun && this.captures === captures) this.showScan(result);
    } catch (e) {
      if (run !== this.scanRun) return;
      const refused = e instanceof ScanRefusal;
      const why = refused ? e.message : `The scanner stopped unexpectedly: ${e.message ?? e}`;
      say($('scan-status'), why, 'bad');
    }
  }

  // The tape in the player as played, read by the scanner.
  async checkCurrent() {
    if (!this.current) return;
    this.captures = null;
    $('channel-choice').hidden = true;
    this.clearCheck();
    const files = this.playerFiles();
    const name = files.length > 1 ? 'the tapes in the player' : playedName(files[0].wavName);
    say($('scan-status'), `Reading ${name}…`);
    try {
      const decoded = await decodeAtFileRate(this.playedWav(files));
      const { audio, description } = decoded;
      const recording = { audio, recording: name, description };
      const { repair } = this.scanChoices();
      this.showScan(await scanRecordings(this.tools.scanner, [recording], { repair }));
    } catch (e) {
      say($('scan-status'), `The scanner stopped unexpectedly: ${e.message ?? e}`, 'bad');
    }
  }

  clearCheck() {
    $('scan-report').textContent = '';
    $('histogram').hidden = true;
    this.scanned = null;
    for (const url of this.recovered) URL.revokeObjectURL(url);
    this.recovered = [];
    $('recovered').replaceChildren();
  }

  showScan(result) {
    this.clearCheck();
    $('scan-report').textContent = result.report;
    const intact = result.files.length;
    const recovered =
      intact > 0
        ? `${intact} intact ${intact === 1 ? 'file' : 'files'} recovered`
        : 'no intact file found';
    const how = {
      takes: 'the recordings read as takes of one tape, ',
      separate: 'the recordings read as separate tapes, ',
    };
    const kind = intact > 0 ? 'good' : 'bad';
    say($('scan-status'), `Done: ${how[result.mergedAs] ?? ''}${recovered}.`, kind);
    this.scanned = result;
    this.histogramWidth = 0;
    $('histogram').hidden = false;
    this.fitHistogram();
    for (const f of result.files) {
      const li = document.createElement('li');
      const a = download(f.name, f.bytes, 'application/octet-stream');
      this.recovered.push(a.href);
      li.append(a);
      $('recovered').append(li);
    }
  }

  // The histogram drawn for the width it is shown at, so that its text
  // keeps its size and its labels their room, on a phone as on a wide screen.
  fitHistogram() {
    const image = $('histogram');
    if (!this.scanned || image.hidden) return;
    const style = getComputedStyle(image);
    const border = parseFloat(style.borderLeftWidth) + parseFloat(style.borderRightWidth);
    const width = Math.floor(image.parentElement.clientWidth - border);
    if (width <= 0 || width === this.histogramWidth) return;
    this.histogramWidth = width;
    if (this.histogramUrl) URL.revokeObjectURL(this.histogramUrl);
    this.histogramUrl = URL.createObjectURL(
      new Blob([this.scanned.histogramAt(width)], { type: 'image/svg+xml' }),
    );
    image.src = this.histogramUrl;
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
