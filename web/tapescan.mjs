// The scanner as the page runs it: the scanner core compiled to WebAssembly
// (scan_api.cpp), one fresh instance per scan, fed with blocks of samples as
// they come, from the browser's decoder now and from a live input later.
// Used by the page and, unchanged, by the Node test against the native program.

// Frames pushed at a time, and how many samples go by between two pauses
// that let the page draw and take input during a long scan.
const BLOCK_FRAMES = 65536;
const SAMPLES_BETWEEN_PAUSES = 4 * 1024 * 1024;

// A scan under way. TOOLS: {create, wasmBinary}, the glue's factory
// (createTapescan) and the bytes of tapescan.wasm. FORMAT: {rate, channels,
// channel (from 0), description}.
export async function startScan(tools, format) {
  const m = await tools.create({ wasmBinary: tools.wasmBinary });
  const ok = m.ccall(
    'SCAN_BEGIN',
    'number',
    ['number', 'number', 'number', 'string'],
    [format.rate, format.channels, format.channel ?? 0, format.description],
  );
  if (!ok) throw new Error(`no channel ${(format.channel ?? 0) + 1} in ${format.channels}`);
  return {
    // Frames with the channels interleaved, any number of them.
    push(samples) {
      const at = m._SCAN_BLOCK(samples.length);
      m.HEAPF32.set(samples, at / 4);
      m._SCAN_PUSH(samples.length);
    },
    // The end of the recording's first reading: true when the recording is
    // to be pushed once more, for a second reading of a file not read intact.
    again() {
      return m._SCAN_AGAIN() !== 0;
    },
    // The end of the recording, called RECORDING in the report.
    finish(recording) {
      m.ccall('SCAN_FINISH', null, ['string'], [recording]);
      const files = [];
      for (let i = 0; i < m._SCAN_FILES(); i++) {
        const at = m._SCAN_FILE_BYTES(i);
        files.push({
          name: m.UTF8ToString(m._SCAN_FILE_NAME(i)),
          bytes: m.HEAPU8.slice(at, at + m._SCAN_FILE_SIZE(i)),
        });
      }
      return {
        report: m.UTF8ToString(m._SCAN_REPORT()),
        histogram: m.UTF8ToString(m._SCAN_HISTOGRAM()),
        map: JSON.parse(m.UTF8ToString(m._SCAN_MAP())),
        files,
      };
    },
  };
}

// Scans the whole of a decoded recording: anything with sampleRate,
// numberOfChannels, length and getChannelData(i), as an AudioBuffer has.
// Where a file is not read intact, the recording is read a second time.
// OPTIONS: {channel, description, recording, onProgress(fraction, again)},
// AGAIN true through the second reading.
export async function scanSamples(tools, audio, options) {
  const channels = audio.numberOfChannels;
  const scan = await startScan(tools, {
    rate: audio.sampleRate,
    channels,
    channel: options.channel ?? 0,
    description: options.description,
  });
  const planes = Array.from({ length: channels }, (_, c) => audio.getChannelData(c));
  const block = new Float32Array(BLOCK_FRAMES * channels);
  const pushAll = async (again) => {
    let sinceLastPause = 0;
    for (let at = 0; at < audio.length; at += BLOCK_FRAMES) {
      const frames = Math.min(BLOCK_FRAMES, audio.length - at);
      if (channels === 1) {
        scan.push(planes[0].subarray(at, at + frames));
      } else {
        for (let i = 0; i < frames; i++)
          for (let c = 0; c < channels; c++) block[i * channels + c] = planes[c][at + i];
        scan.push(block.subarray(0, frames * channels));
      }
      sinceLastPause += frames * channels;
      if (sinceLastPause >= SAMPLES_BETWEEN_PAUSES) {
        sinceLastPause = 0;
        options.onProgress?.((at + frames) / audio.length, again);
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
    }
  };
  await pushAll(false);
  // Every channel read (channel -1) may ask for more than one reading more.
  while (scan.again()) await pushAll(true);
  return scan.finish(options.recording);
}
