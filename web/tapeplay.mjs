// tapeplay's render stage as the page runs it (render_api.cpp): one instance
// holds the tape the player plays, made of the converter's WAV files and the
// silences between them as tapeplay makes it, and renders it in any format.
// Used by the page and, unchanged, by the Node test against the native player.

const SHAPES = ['square', 'soft', 'sine'];
const STEREO = ['mono', 'both', 'left', 'right', 'opposite'];
const TYPES = { 8: 0, 16: 1, float: 2 };
const FRAMES_AT_A_TIME = 1 << 16;

// The settings of a rendering that keep the tape's own signal (tapeplay's
// defaults): the converter's square wave, polarity and level, one channel.
export const OWN_SIGNAL = Object.freeze({
  shape: 'square',
  invert: false,
  level: null, // dBFS; null: the converter's own
  stereo: 'mono',
});

export function channelsOf(settings) {
  return settings.stereo === 'mono' ? 1 : 2;
}

// TOOLS: {create, wasmBinary}, the glue's factory (createTapeplay) and the
// bytes of tapeplay.wasm.
export async function createRenderStage(tools) {
  const m = await tools.create({ wasmBinary: tools.wasmBinary });
  const hand = (slot, bytes) => {
    const at = m._take_bytes(slot, bytes.length); // memory may grow: HEAPU8 read after
    m.HEAPU8.set(bytes, at);
  };
  return {
    // Why CAS is no CAS file the converter makes a whole tape of, or null.
    refusal(cas) {
      hand(0, cas);
      const text = m._cas_refusal(cas.length);
      return text === 0 ? null : m.UTF8ToString(text);
    },
    // The tape of FILES ({cas, wav, name}: the CAS bytes, the converter's WAV
    // of them, the tape name it was made under), LEAD seconds of silence
    // before the first and GAP between them, as tapeplay --lead --gap; returns
    // its map (render_api.cpp, tape_map).
    makeTape(files, { lead = 0, gap = 2 } = {}) {
      m._tape_clear();
      files.forEach((file, i) => {
        m._tape_add_silence(i === 0 ? lead : gap);
        hand(0, file.cas);
        hand(1, file.wav);
        m.ccall(
          'tape_add_file',
          null,
          ['number', 'number', 'string'],
          [file.cas.length, file.wav.length, file.name],
        );
      });
      return JSON.parse(m.UTF8ToString(m._tape_map()));
    },
    // The tape rendered at RATE with SETTINGS (OWN_SIGNAL's fields) in
    // samples of BITS (8, 16 or 'float'), handed to SINK as the bytes of
    // whole frames, channels interleaved, in order; returns the frames.
    render(rate, settings, bits, sink) {
      const frames = m._render_begin(
        rate,
        TYPES[bits],
        SHAPES.indexOf(settings.shape),
        settings.invert ? 1 : 0,
        settings.level ?? NaN,
        STEREO.indexOf(settings.stereo),
      );
      for (let at; (at = m._render_next(FRAMES_AT_A_TIME)) !== 0;)
        sink(m.HEAPU8.subarray(at, at + m._render_count()));
      return frames;
    },
  };
}

// The tape as a WAV file, as tapeplay -o writes it: a 44-byte header, then
// the frames.
export function renderWav(stage, rate, settings, bits) {
  const channels = channelsOf(settings);
  const bytesPerSample = bits === 8 ? 1 : bits === 16 ? 2 : 4;
  const pieces = [];
  let size = 0;
  stage.render(rate, settings, bits, (bytes) => {
    pieces.push(bytes.slice());
    size += bytes.length;
  });
  const wav = new Uint8Array(44 + size);
  const view = new DataView(wav.buffer);
  const text = (at, s) => [...s].forEach((c, i) => (wav[at + i] = c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, size + 36, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, bits === 'float' ? 3 : 1, true);
  view.setUint16(22, channels, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * channels * bytesPerSample, true);
  view.setUint16(32, channels * bytesPerSample, true);
  view.setUint16(34, 8 * bytesPerSample, true);
  text(36, 'data');
  view.setUint32(40, size, true);
  let at = 44;
  for (const piece of pieces) {
    wav.set(piece, at);
    at += piece.length;
  }
  return wav;
}

// The tape rendered into an AudioBuffer of CONTEXT's own rate, so that the
// browser resamples nothing on its way to the device.
export function renderAudioBuffer(stage, context, settings) {
  const channels = channelsOf(settings);
  const rate = context.sampleRate;
  const pieces = [];
  const frames = stage.render(rate, settings, 'float', (bytes) => {
    // The render buffer moves when memory grows: copied out at once.
    pieces.push(new Float32Array(bytes.slice().buffer));
  });
  const length = Math.max(1, frames);
  const audio = new AudioBuffer({ length, numberOfChannels: channels, sampleRate: rate });
  const out = Array.from({ length: channels }, (_, c) => audio.getChannelData(c));
  let frame = 0;
  for (const piece of pieces) {
    if (channels === 1) {
      out[0].set(piece, frame);
      frame += piece.length;
      continue;
    }
    for (let i = 0; i < piece.length; i += 2, frame++) {
      out[0][frame] = piece[i];
      out[1][frame] = piece[i + 1];
    }
  }
  return audio;
}
