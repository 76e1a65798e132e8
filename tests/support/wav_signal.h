// Recordings reshaped the way real cassette captures differ from a clean
// converter output: other sample rates and formats, speed, polarity, DC,
// noise, hum, wow and flutter, dropouts, filtering, clipping, joins. Signals
// are floats, full scale -1..1.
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
// The speed swinging as 1 + DEPTH * sin(2 pi HZ t) (0.06: 6 %), sample rate unchanged.
Signal WOW(const Signal& IN, double DEPTH, double HZ);
// 50 Hz mains hum and its third harmonic at half that, peaking at TIMES the signal's peak.
Signal WITH_HUM(const Signal& IN, double TIMES);
// From EVERY / 2 on, every EVERY seconds, the gain down to DB for SECONDS, 1 ms ramps either side.
Signal WITH_DROPOUTS(const Signal& IN, double DB, double SECONDS, double EVERY);
// A coupling capacitor: first-order high-pass.
Signal HIGH_PASSED(const Signal& IN, double CUTOFF_HZ);
// Fourth-order Butterworth high-pass at LOW_HZ, then fourth-order low-pass at HIGH_HZ.
Signal BAND_PASSED(const Signal& IN, double LOW_HZ, double HIGH_HZ);
// Band-passed, with Gaussian noise band-passed alike SNR_DB below the signal's power.
Signal CHANNEL_NOISE(const Signal& IN, double LOW_HZ, double HIGH_HZ, double SNR_DB,
                     unsigned SEED = 1);
// x * GAIN + OFFSET, clipped to full scale.
Signal CLIPPED(const Signal& IN, float GAIN, float OFFSET);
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

// IN as libsndfile writes it in FORMAT (its SF_FORMAT_* container and
// encoding), one channel: for encodings no tool the tests run writes (G721,
// G723, GSM 6.10 in WAV or AU).
std::vector<std::uint8_t> ENCODE_SNDFILE(const Signal& IN, int FORMAT);
