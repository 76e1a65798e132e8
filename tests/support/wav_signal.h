// Recordings reshaped the way real cassette captures differ from a clean
// converter output: other sample rates and formats, speed, polarity, DC,
// noise, hum, wow and flutter, dropouts, filtering, clipping, joins. Signals
// are floats, full scale -1..1.
#pragma once

#include <cstdint>
#include <vector>

#include "format/tape_layout.h"

namespace tapescan::test {

struct Signal {
  std::vector<float> s;
  double rate = SAMPLE_RATE;
};

// The samples of an 8-bit unsigned WAV file with a 44-byte header.
Signal from_converter_wav(const std::vector<std::uint8_t>& wav);

// Linear interpolation onto a new sample rate.
Signal resampled(const Signal& in, double rate);
// Played FACTOR times as fast (0.92: 8 % slow), sample rate unchanged.
Signal speed_changed(const Signal& in, double factor);
// The speed drifting evenly from FROM to TO times nominal over the recording.
Signal speed_drifting(const Signal& in, double from, double to);
Signal scaled(const Signal& in, float gain, float offset = 0);
// White Gaussian noise at snr_db below the signal's power, from a fixed seed.
Signal with_noise(const Signal& in, double snr_db, unsigned seed = 1);
// Fourth-order Butterworth low-pass.
Signal low_passed(const Signal& in, double cutoff_hz);
// The speed swinging as 1 + DEPTH * sin(2 pi HZ t) (0.06: 6 %), sample rate unchanged.
Signal wow(const Signal& in, double depth, double hz);
// 50 Hz mains hum and its third harmonic at half that, peaking at TIMES the signal's peak.
Signal with_hum(const Signal& in, double times);
// From EVERY / 2 on, every EVERY seconds, the gain down to DB for SECONDS, 1 ms ramps either side.
Signal with_dropouts(const Signal& in, double db, double seconds, double every);
// A coupling capacitor: first-order high-pass.
Signal high_passed(const Signal& in, double cutoff_hz);
// Fourth-order Butterworth high-pass at low_hz, then fourth-order low-pass at high_hz.
Signal band_passed(const Signal& in, double low_hz, double high_hz);
// Band-passed, with Gaussian noise band-passed alike snr_db below the signal's power.
Signal channel_noise(const Signal& in, double low_hz, double high_hz, double snr_db,
                     unsigned seed = 1);
// x * GAIN + OFFSET, clipped to full scale.
Signal clipped(const Signal& in, float gain, float offset);
// A, SECONDS of silence, B (same rate).
Signal joined(const Signal& a, double seconds, const Signal& b);

enum class SampleFormat { kU8, kS16, kS24, kS32, kF32 };

struct WavLayout {
  SampleFormat format = SampleFormat::kS16;
  unsigned channels = 1;
  unsigned channel = 0;      // where the signal goes; the others carry a decoy tone
  bool extensible = false;   // WAVE_FORMAT_EXTENSIBLE format chunk
  bool extra_chunk = false;  // a LIST chunk before the data
  // On the other channels in place of the decoy, as long as IN.
  const Signal* other = nullptr;
};

// A complete WAV file; PCM values are clipped to their range.
std::vector<std::uint8_t> encode_wav(const Signal& in, const WavLayout& layout = {});

// IN as libsndfile writes it in FORMAT (its SF_FORMAT_* container and
// encoding), one channel: for encodings no tool the tests run writes (G721,
// G723, GSM 6.10 in WAV or AU).
std::vector<std::uint8_t> encode_sndfile(const Signal& in, int format);

}  // namespace tapescan::test
