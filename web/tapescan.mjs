// The scanner as the page runs it: the scanner core compiled to WebAssembly
// (scan_api.cpp), one fresh instance per scan, fed with blocks of samples as
// they come, from the browser's decoder now and from a live input later.
// Used by the page and, unchanged, by the Node test against the native program.

// Frames pushed at a time, and how many samples go by between two pauses
// that let the page draw and take input during a long scan.
const BLOCK_FRAMES = 65536;
const SAMPLES_BETWEEN_PAUSES = 4 * 1024 * 1024;

// How several recordings are read, as tapescan reads them: as takes of one
// tape where they share a file, all as takes (--takes), or each as a tape
// of its own (--each).
export const GROUPINGS = { byFiles: 0, takes: 1, each: 2 };

// What the scanner will not read, in tapescan's words ("no channel 2: the
// file has 1"): the page shows it as an answer, not as a fault.
export class ScanRefusal extends Error {}

// A scan under way, of one recording or several. TOOLS: {create,
// wasmBinary}, the glue's factory (createTapescan) and the bytes of
// tapescan.wasm. SETTINGS: {repair (default true)}.
export async function startScan(tools, settings = {}) {
  const m = await tools.create({ wasmBinary: tools.wasmBinary });
  const repair = settings.repair ?? true;
  return {
    // The next recording. FORMAT: {rate, channels, channel (from 0; left
    // out, the scanner reads the recording as tapescan does without
    // --channel), description}. Throws a ScanRefusal where the recording
    // has no such channel.
    begin(format) {
      const channel = format.channel ?? -1;
      const ok = m.ccall(
        'SCAN_BEGIN',
        'number',
        ['number', 'number', 'number', 'boolean', 'string'],
        [format.rate, format.channels, channel, repair, format.description],
      );
      if (!ok) throw new ScanRefusal(`no channel ${channel + 1}: the file has ${format.channels}`);
    },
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
    end(recording) {
      m.ccall('SCAN_END', null, ['string'], [recording]);
    },
    // The end of the scan, its recordings grouped by GROUPING (GROUPINGS).
    // HISTOGRAM(width) draws the histogram again for another width.
    finish(grouping = GROUPINGS.byFiles, count = 1) {
      m._SCAN_FINISH(grouping);
      const files = [];
      for (let i = 0; i < m._SCAN_FILES(); i++) {
        const at = m._SCAN_FILE_BYTES(i);
        files.push({
          name: m.UTF8ToString(m._SCAN_FILE_NAME(i)),
          bytes: m.HEAPU8.slice(at, at + m._SCAN_FILE_SIZE(i)),
        });
      }
      const maps = Array.from({ length: count }, (_, i) =>
        JSON.parse(m.UTF8ToString(m._SCAN_MAP(i))),
      );
      return {
        report: m.UTF8ToString(m._SCAN_REPORT()),
        mergedAs: m.UTF8ToString(m._SCAN_MERGED_AS()) || null,
        histogram: m.UTF8ToString(m._SCAN_HISTOGRAM()),
        histogramAt: (width) => m.UTF8ToString(m._SCAN_HISTOGRAM_AT(Math.round(width))),
        map: maps[0],
        maps,
        files,
      };
    },
  };
}

// Pushes the whole of a decoded recording into SCAN, a second time where
// the scanner asks for it. AUDIO: anything with sampleRate,
// numberOfChannels, length and getChannelData(i), as an AudioBuffer has.
async function pushRecording(scan, audio, options) {
  const channels = audio.numberOfChannels;
  try {
    scan.begin({
      rate: audio.sampleRate,
      channels,
      channel: options.channel,
      description: options.description,
    });
  } catch (e) {
    throw e instanceof ScanRefusal ? new ScanRefusal(`${options.recording}: ${e.message}`) : e;
  }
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
  scan.end(options.recording);
}

// Scans the whole of a decoded recording. Where a file is not read intact,
// the recording is read a second time. OPTIONS: {channel (left out: as
// tapescan reads it by default), repair, description, recording,
// onProgress(fraction, again)}, AGAIN true through the second reading.
export async function scanSamples(tools, audio, options) {
  return scanRecordings(tools, [{ audio, ...options }], options);
}

// Scans several decoded recordings together, as tapescan given them all:
// RECORDINGS [{audio, recording, description, channel}], OPTIONS {repair,
// grouping (GROUPINGS), onProgress(fraction, again, index)}.
export async function scanRecordings(tools, recordings, options = {}) {
  const scan = await startScan(tools, { repair: options.repair });
  for (const [index, r] of recordings.entries()) {
    await pushRecording(scan, r.audio, {
      ...r,
      onProgress: (fraction, again) => options.onProgress?.(fraction, again, index),
    });
  }
  return scan.finish(options.grouping ?? GROUPINGS.byFiles, recordings.length);
}
