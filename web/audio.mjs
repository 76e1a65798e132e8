// Audio files into samples at the file's own rate. The browser's decoder
// resamples to the rate of the context it runs in, so the file's rate is
// read from its header first (WAV, AIFF, FLAC, Ogg Vorbis or Opus, MP3) and an
// OfflineAudioContext at that rate does the decoding: a 44,100 Hz tape stays
// 44,100 samples a second, as the scanner and the player want it.

// A rate the browser's contexts take when the file's cannot be read.
const FALLBACK_RATE = 48000;

const text = (bytes, at, length) => String.fromCharCode(...bytes.subarray(at, at + length));

function wavRate(bytes, view) {
  for (let at = 12; at + 8 <= bytes.length;) {
    const size = view.getUint32(at + 4, true);
    if (text(bytes, at, 4) === 'fmt ' && at + 16 <= bytes.length)
      return view.getUint32(at + 12, true);
    at += 8 + size + (size & 1);
  }
  return null;
}

// STREAMINFO, the first metadata block, after "fLaC" and its block header:
// 20 bits of rate after the block and frame sizes (2 + 2 + 3 + 3 bytes).
function flacRate(bytes, at) {
  const rate = at + 8 + 10;
  if (rate + 3 > bytes.length) return null;
  return (bytes[rate] << 12) | (bytes[rate + 1] << 4) | (bytes[rate + 2] >> 4);
}

// COMM's rate, an 80-bit extended float: sign and 15 bits of exponent, then
// the mantissa with its integer bit; a rate's fits in its first 32 bits.
function aiffRate(bytes, view) {
  for (let at = 12; at + 8 <= bytes.length;) {
    const size = view.getUint32(at + 4);
    if (text(bytes, at, 4) === 'COMM' && at + 26 <= bytes.length) {
      const exponent = (view.getUint16(at + 16) & 0x7fff) - 16383;
      return Math.round(view.getUint32(at + 18) * 2 ** (exponent - 31));
    }
    at += 8 + size + (size & 1);
  }
  return null;
}

// The first packet of the first page names the codec.
function oggFormat(bytes, view) {
  const packet = 27 + bytes[26];
  if (text(bytes, packet, 7) === '\x01vorbis')
    return { container: 'Ogg Vorbis', rate: view.getUint32(packet + 12, true) };
  if (text(bytes, packet, 8) === 'OpusHead') return { container: 'Ogg Opus', rate: 48000 }; // Opus decodes at 48 kHz
  return { container: 'Ogg', rate: null };
}

const MP3_RATES = [44100, 48000, 32000];

// Where the audio starts after any ID3v2 tag (which MP3 and FLAC files
// may carry in front).
function afterId3(bytes) {
  if (text(bytes, 0, 3) !== 'ID3') return 0;
  const size =
    ((bytes[6] & 0x7f) << 21) |
    ((bytes[7] & 0x7f) << 14) |
    ((bytes[8] & 0x7f) << 7) |
    (bytes[9] & 0x7f);
  return 10 + size + (bytes[5] & 0x10 ? 10 : 0);
}

// The first frame header after any ID3v2 tag.
function mp3Rate(bytes) {
  let at = afterId3(bytes);
  for (const end = Math.min(bytes.length - 3, at + 65536); at < end; at++) {
    if (bytes[at] !== 0xff || (bytes[at + 1] & 0xe0) !== 0xe0) continue;
    const version = (bytes[at + 1] >> 3) & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const layer = (bytes[at + 1] >> 1) & 3;
    const rateIndex = (bytes[at + 2] >> 2) & 3;
    const bitrate = bytes[at + 2] >> 4;
    if (version === 1 || layer === 0 || rateIndex === 3 || bitrate === 15) continue;
    return MP3_RATES[rateIndex] / (version === 3 ? 1 : version === 2 ? 2 : 4);
  }
  return null;
}

// What the file is and its sample rate (null where it cannot be told).
export function audioFormat(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const magic = text(bytes, 0, 4);
  try {
    if (magic === 'RIFF' && text(bytes, 8, 4) === 'WAVE')
      return { container: 'WAV', rate: wavRate(bytes, view) };
    if (magic === 'FORM' && ['AIFF', 'AIFC'].includes(text(bytes, 8, 4)))
      return { container: 'AIFF', rate: aiffRate(bytes, view) };
    const flac = afterId3(bytes);
    if (text(bytes, flac, 4) === 'fLaC') return { container: 'FLAC', rate: flacRate(bytes, flac) };
    if (magic === 'OggS') return oggFormat(bytes, view);
    const rate = mp3Rate(bytes);
    if (rate !== null) return { container: 'MP3', rate };
  } catch {
    // a header cut short: the decoder will say what it makes of the file
  }
  return { container: null, rate: null };
}

// Decodes the bytes of an audio file. Returns {audio: AudioBuffer, format,
// description}; the description says how the samples were read, for the
// scan report. Throws when the browser cannot decode the file.
export async function decodeAtFileRate(bytes) {
  const format = audioFormat(bytes);
  const known = format.rate !== null && format.rate >= 3000 && format.rate <= 768000;
  const rate = known ? format.rate : FALLBACK_RATE;
  const context = new OfflineAudioContext(1, 1, rate);
  // decodeAudioData takes the buffer over: hand it a copy.
  const audio = await context.decodeAudioData(bytes.slice().buffer);
  const from = format.container ?? 'audio';
  const description = known
    ? `${from} decoded by the browser`
    : `${from} decoded by the browser at ${rate} Hz (the file's own rate unknown)`;
  return { audio, format, description };
}
