// Recordings reshaped the way real cassette captures differ from a clean
// converter output: other sample rates and formats, speed, polarity, DC,
// noise, filtering, joins. Signals are floats, full scale -1..1.
#pragma once

#include <cstdint>
#include <vector>

#include "format/tape_layout.h"

struct Signal {
  std::vector<float> S;
  double RATE = SAMPLE_RATE;
};

// The samples of an 8-bit unsigned WAV file with a 44-byte header.
Signal FROM_CONVERTER_WAV(const std::vector<std::uint8_t>& WAV);

// Linear interpolation onto a new sample rate.
Signal RESAMPLED(const Signal& IN, double RATE);
// Played FACTOR times as fast (0.92: 8 % slow), sample rate unchanged.
Signal SPEED_CHANGED(const Signal& IN, double FACTOR);
// The speed drifting evenly from FROM to TO times nominal over the recording.
Signal SPEED_DRIFTING(const Signal& IN, double FROM, double TO);
Signal SCALED(const Signal& IN, float GAIN, float OFFSET = 0);
// White Gaussian noise at SNR_DB below the signal's power, from a fixed seed.
Signal WITH_NOISE(const Signal& IN, double SNR_DB, unsigned SEED = 1);
// Fourth-order Butterworth low-pass.
Signal LOW_PASSED(const Signal& IN, double CUTOFF_HZ);
// A, SECONDS of silence, B (same rate).
Signal JOINED(const Signal& A, double SECONDS, const Signal& B);

enum class SampleFormat { U8, S16, S24, S32, F32 };

struct WavLayout {
  SampleFormat FORMAT = SampleFormat::S16;
  unsigned CHANNELS = 1;
  unsigned CHANNEL = 0;      // where the signal goes; the others carry a decoy tone
  bool EXTENSIBLE = false;   // WAVE_FORMAT_EXTENSIBLE format chunk
  bool EXTRA_CHUNK = false;  // a LIST chunk before the data
};

// A complete WAV file; PCM values are clipped to their range.
std::vector<std::uint8_t> ENCODE_WAV(const Signal& IN, const WavLayout& LAYOUT = {});
