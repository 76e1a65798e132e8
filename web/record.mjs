// The Record control: the line input (a TVC's tape output, a cassette deck)
// listened to through an AudioWorklet (capture-worklet.mjs), its samples
// pushed into the scanner core at the input's own rate as they come. While it
// listens the page shows what the scanner hears: each block's lead-in, the
// head block (name, type, length), each sector with its CRC verdict, and each
// file as it closes, with its download. The samples go to the scanner and
// nowhere else; nothing is recorded, nothing leaves the page.

const $ = (id) => document.getElementById(id);

// The line input as it is: the browser's voice processing would reshape the
// tape's square wave.
const LINE_INPUT = {
  audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
};
// Lines of what was heard kept on the page; older ones give way, so a long
// session does not grow the page without end.
const HEARD_LINES = 400;

const hex = (n) => `$${n.toString(16).toUpperCase().padStart(2, '0')}`;
const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// One session of listening: a fresh scanner instance fed one channel at RATE.
async function startListening(tools, rate) {
  const m = await tools.create({ wasmBinary: tools.wasmBinary });
  if (!m.ccall('LISTEN_BEGIN', 'number', ['number'], [rate])) throw new Error('no scanner');
  const fileAt = (i) => {
    const at = m._SCAN_FILE_BYTES(i);
    return {
      name: m.UTF8ToString(m._SCAN_FILE_NAME(i)),
      bytes: m.HEAPU8.slice(at, at + m._SCAN_FILE_SIZE(i)),
    };
  };
  const events = () => JSON.parse(m.UTF8ToString(m._LISTEN_EVENTS()));
  return {
    // Samples of the one channel; what was heard meanwhile.
    push(samples) {
      const at = m._SCAN_BLOCK(samples.length);
      m.HEAPF32.set(samples, at / 4);
      m._SCAN_PUSH(samples.length);
      return events();
    },
    // The end: a block still being read is cut short.
    end() {
      m._LISTEN_END();
      return events();
    },
    file: fileAt,
    report: () => m.UTF8ToString(m._LISTEN_REPORT()),
  };
}

export class Recorder {
  constructor(tools) {
    this.tools = tools;
    this.session = null;
    this.urls = [];
    $('record').addEventListener('click', () => this.start());
    $('stop-listening').addEventListener('click', () => this.stop());
    $('record').disabled = false;
    $('stop-listening').disabled = true;
  }

  async start() {
    if (this.session) return;
    $('record').disabled = true;
    this.say('Asking for the line input…');
    const session = { closed: false, files: 0 };
    this.session = session;
    $('heard').replaceChildren(); // what this session hears; the files heard before stay
    try {
      session.stream = await navigator.mediaDevices.getUserMedia(LINE_INPUT);
      const rate = session.stream.getAudioTracks()[0].getSettings().sampleRate;
      // The context runs at the input's own rate, so no resampling comes between.
      session.context = new AudioContext(rate ? { sampleRate: rate } : {});
      await session.context.audioWorklet.addModule('capture-worklet.mjs');
      session.scan = await startListening(this.tools, session.context.sampleRate);
      session.source = new MediaStreamAudioSourceNode(session.context, {
        mediaStream: session.stream,
      });
      session.node = new AudioWorkletNode(session.context, 'tape-capture', {
        numberOfInputs: 1,
        numberOfOutputs: 0,
        channelCount: 1,
        channelCountMode: 'explicit', // a stereo input is mixed down to one channel
      });
      session.node.port.onmessage = (e) => this.heard(session, e.data);
      session.source.connect(session.node);
      if (session.context.state !== 'running') await session.context.resume();
    } catch (e) {
      this.close(session);
      this.session = null;
      $('record').disabled = false;
      this.say(`The line input could not be opened: ${e.message ?? e}`, 'bad');
      return;
    }
    if (session.closed) return;
    $('stop-listening').disabled = false;
    $('listen-report').textContent = session.scan.report();
    session.rate = session.context.sampleRate;
    if (!session.heard) this.say(`Listening at ${session.rate} Hz. Start the tape.`, 'good');
  }

  stop() {
    const session = this.session;
    if (!session || !session.scan) return;
    this.session = null;
    this.close(session);
    for (const event of session.scan.end()) this.show(session, event);
    $('listen-report').textContent = session.scan.report();
    this.meter(0);
    $('record').disabled = false;
    $('stop-listening').disabled = true;
    this.say(`Stopped listening: ${plural(session.files, 'file', 'files')} heard.`);
  }

  close(session) {
    session.closed = true;
    session.node?.port.postMessage('stop');
    session.source?.disconnect();
    for (const track of session.stream?.getTracks() ?? []) track.stop();
    session.context?.close();
  }

  heard(session, samples) {
    if (session.closed) return;
    let peak = 0;
    for (const x of samples) peak = Math.max(peak, Math.abs(x));
    this.meter(peak);
    for (const event of session.scan.push(samples)) this.show(session, event);
    $('listen-report').textContent = session.scan.report();
  }

  // The input level, percent of full scale, shown and told.
  meter(peak) {
    const percent = Math.min(100, Math.round(100 * peak));
    const level = $('input-level');
    level.setAttribute('aria-valuenow', String(percent));
    level.setAttribute(
      'aria-valuetext',
      peak > 0.0005 ? `${(20 * Math.log10(peak)).toFixed(0)} dB` : 'silence',
    );
    level.firstElementChild.style.width = `${percent}%`;
  }

  // The status follows what was heard last: once the tape has been heard,
  // it no longer asks for it.
  heardNow(session, text, kind = 'good') {
    session.heard = true;
    const rate = session.rate ?? session.context.sampleRate;
    if (!session.closed) this.say(`Listening at ${rate} Hz: ${text}`, kind);
  }

  show(session, event) {
    const name = (event.name ?? null) === null ? '(name unknown)' : `"${event.name}"`;
    switch (event.kind) {
      case 'block':
        this.heardNow(session, `reading a block from ${event.at.toFixed(1)} s…`);
        this.line(
          `Lead-in found at ${event.at.toFixed(1)} s: speed ${event.speed.toFixed(1)} %` +
            (event.inverted ? ', inverted' : ''),
          'block',
        );
        break;
      case 'head':
        this.line(
          event.complete
            ? `Head block "${event.name}": type ${hex(event.type)}, ` +
                `${plural(event.length, 'byte', 'bytes')}, CRC ${event.crc_ok ? 'good' : 'BAD'}`
            : 'Head block cut short',
          event.crc_ok ? 'good' : 'bad',
        );
        this.heardNow(
          session,
          event.complete ? `reading the file ${name}…` : 'a head block cut short; listening on.',
        );
        break;
      case 'sector':
        this.line(
          event.complete
            ? `Sector ${event.number} of ${event.of}: ${plural(event.bytes, 'byte', 'bytes')}, ` +
                `CRC ${event.crc_ok ? 'good' : 'BAD'}`
            : `Sector ${event.number} of ${event.of}: cut short after ` +
                plural(event.bytes, 'byte', 'bytes'),
          event.crc_ok ? 'good sector' : 'bad sector',
        );
        break;
      case 'stray':
        this.line(`A block at ${event.at.toFixed(1)} s could not be read`, 'bad');
        this.heardNow(
          session,
          `a block at ${event.at.toFixed(1)} s could not be read; listening on.`,
          'bad',
        );
        break;
      case 'file':
        session.files += 1;
        this.line(`File ${name}: ${event.verdict}`, event.verdict === 'intact' ? 'good' : 'bad');
        this.entry(session, event);
        this.heardNow(
          session,
          `${plural(session.files, 'file', 'files')} heard, the last ${name} ${event.verdict}; ` +
            'listening for the next.',
          event.verdict === 'intact' ? 'good' : 'bad',
        );
        break;
    }
  }

  line(text, kind) {
    const heard = $('heard');
    const p = document.createElement('p');
    p.className = kind;
    p.textContent = text;
    heard.append(p);
    while (heard.childElementCount > HEARD_LINES) heard.firstElementChild.remove();
    heard.scrollTop = heard.scrollHeight;
  }

  // Each file heard: its download when it came whole, or why not.
  entry(session, event) {
    const li = document.createElement('li');
    const name = event.name === null ? '(name unknown)' : `"${event.name}"`;
    if (event.download >= 0) {
      const file = session.scan.file(event.download);
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob([file.bytes], { type: 'application/octet-stream' }));
      a.download = file.name;
      a.textContent = `Download ${file.name}`;
      this.urls.push(a.href);
      li.append(`${name}, ${plural(file.bytes.length, 'byte', 'bytes')} as a CAS file: `, a);
    } else {
      li.textContent = `${name}: ${event.verdict}, not offered (see the report)`;
      li.className = 'bad';
    }
    $('heard-files').append(li);
  }

  say(text, kind = '') {
    const status = $('listen-status');
    status.textContent = text;
    status.className = `status ${kind}`;
  }
}
