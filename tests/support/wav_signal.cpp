/*
 * Turns a recording, held as floats with its sample rate, into altered copies for tests and
 * encodes the result as WAV or through libsndfile. Every reshaping function takes its input by
 * const reference and returns a new signal, so calls can be chained in any order. Speed changes
 * read the input at fractional positions by linear interpolation, band filters run through two
 * cascaded sections, and noise is scaled against the power of the sounding samples alone. Noise
 * comes from a generator seeded by the caller, so a given build repeats it exactly.
 */
#include "tests/support/wav_signal.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string_view>

#include "signal/wav_stream.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"

namespace tapescan::test {

namespace {

void put_tag(std::vector<std::uint8_t>& b, std::string_view tag) {
  for (char c : tag)
    b.push_back(static_cast<std::uint8_t>(c));
}

enum class Pass { kLow, kHigh };

// One second-order Butterworth section (of a cascade with quality Q).
struct Biquad {
  // Coefficients already divided by a0, so step() needs no division.
  double b0, b1, b2, a1, a2;
  // The last two inputs and outputs. They start at 0, as if silence came before the signal, so
  // each signal needs fresh sections.
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  Biquad(Pass kind, double cutoff, double rate, double q) {
    double w = 2 * std::numbers::pi * cutoff / rate;
    double alpha = std::sin(w) / (2 * q);
    double a0 = 1 + alpha;
    double side = kind == Pass::kLow ? 1 - std::cos(w) : 1 + std::cos(w);
    // The low-pass weights the inputs 1, 2, 1 and the high-pass 1, -2, 1, which cancels a constant
    // input entirely.
    b0 = side / 2 / a0;
    b1 = (kind == Pass::kLow ? side : -side) / a0;
    b2 = b0;
    a1 = -2 * std::cos(w) / a0;
    a2 = (1 - alpha) / a0;
  }
  double step(double x) {
    double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// Butterworth, fourth order: two sections with these qualities.
Signal butterworth(const Signal& in, Pass kind, double cutoff_hz) {
  // The qualities are 1 / (2 cos 22.5°) and 1 / (2 cos 67.5°); together they give the flat
  // fourth-order passband, which two equal sections would not.
  Biquad first(kind, cutoff_hz, in.rate, 0.5411961), second(kind, cutoff_hz, in.rate, 1.3065630);
  Signal out = in;
  for (float& x : out.s)
    x = static_cast<float>(second.step(first.step(x)));
  return out;
}

// The mean power of S over the samples where MASK is not silent.
double sounding_power(const std::vector<float>& s, const std::vector<float>& mask) {
  double power = 0;
  std::size_t loud = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only an exact 0 counts as silent. MASK must be at least as long as S.
    if (mask[i] != 0) {
      power += double{s[i]} * s[i];
      ++loud;
    }
  }
  // With nothing sounding the divisor is 1 and the power 0, not a division by zero.
  return power / static_cast<double>(std::max<std::size_t>(loud, 1));
}

// IN played at a varying speed, the sample rate unchanged: each sample out
// read by linear interpolation at T, which then moves on by SPEED(T, the
// time of the sample out in seconds).
template <class Speed>
Signal played_at(const Signal& in, Speed speed) {
  Signal out{{}, in.rate};
  const double length = static_cast<double>(in.s.size());
  // Stopping while t + 1 is below the length keeps k + 1 a valid index; an input of fewer than two
  // samples gives an empty result. SPEED must stay above 0, or t would never reach the end.
  for (double t = 0; t + 1 < length;) {
    auto k = static_cast<std::size_t>(t);
    double f = t - static_cast<double>(k);
    out.s.push_back(static_cast<float>(in.s[k] + (in.s[k + 1] - in.s[k]) * f));
    t += speed(t, static_cast<double>(out.s.size() - 1) / in.rate);
  }
  return out;
}

}  // namespace

Signal from_converter_wav(const std::vector<std::uint8_t>& wav) {
  Signal s;
  // The sizes are unsigned: without the test, a file shorter than the header would wrap round to a
  // huge reservation.
  s.s.reserve(wav.size() > WAV_HEADER_SIZE ? wav.size() - WAV_HEADER_SIZE : 0);
  for (std::size_t i = WAV_HEADER_SIZE; i < wav.size(); ++i) {
    s.s.push_back((static_cast<float>(wav[i]) - SILENCE) / 128.0f);
  }
  return s;
}

Signal resampled(const Signal& in, double rate) {
  Signal out{{}, rate};
  // Input samples per output sample: from 44100 to 22050 Hz it is 2, so 1000 samples become 500.
  double step = in.rate / rate;
  auto n = static_cast<std::size_t>(static_cast<double>(in.s.size()) / step);
  out.s.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) * step;
    auto k = static_cast<std::size_t>(t);
    double f = t - static_cast<double>(k);
    float a = in.s[k];
    // The last input sample has no successor, so it is held instead of reading past the end.
    float b = k + 1 < in.s.size() ? in.s[k + 1] : a;
    out.s[i] = static_cast<float>(a + (b - a) * f);
  }
  return out;
}

Signal speed_changed(const Signal& in, double factor) {
  // The samples are relabelled as taken at FACTOR times the rate, then brought back to the real
  // one. At 0.92 the step is 0.92, so 920 samples stretch to about 1000.
  Signal out = resampled({in.s, in.rate * factor}, in.rate);
  return out;
}

Signal speed_drifting(const Signal& in, double from, double to) {
  const double length = static_cast<double>(in.s.size());
  // The speed follows the position in the input, not the time played: from 0.9 to 1.1 it is 1.0 at
  // the input's middle sample.
  return played_at(in, [&](double t, double) { return from + (to - from) * t / length; });
}

Signal scaled(const Signal& in, float gain, float offset) {
  Signal out = in;
  for (float& x : out.s)
    x = x * gain + offset;
  return out;
}

Signal with_noise(const Signal& in, double snr_db, unsigned seed) {
  // The signal is its own mask, so silent gaps do not lower the power the noise is measured
  // against. The noise itself is added to the gaps too.
  double power = sounding_power(in.s, in.s);
  std::mt19937 random(seed);
  // 20 dB divides the power by 100, making the deviation a tenth of the signal's RMS level.
  std::normal_distribution<double> noise(0.0, std::sqrt(power / std::pow(10.0, snr_db / 10)));
  Signal out = in;
  for (float& x : out.s)
    x = static_cast<float>(x + noise(random));
  return out;
}

Signal low_passed(const Signal& in, double cutoff_hz) {
  return butterworth(in, Pass::kLow, cutoff_hz);
}

Signal wow(const Signal& in, double depth, double hz) {
  // The swing runs on output time, so it keeps its frequency in the result however the speed
  // varies. DEPTH below 1 keeps the speed positive.
  return played_at(in, [&](double, double now) {
    return 1 + depth * std::sin(2 * std::numbers::pi * hz * now);
  });
}

Signal with_hum(const Signal& in, double times) {
  auto hum = [](double t) {
    return std::sin(2 * std::numbers::pi * 50 * t) + 0.5 * std::sin(2 * std::numbers::pi * 150 * t);
  };
  double hum_peak = 0;  // over one period of 50 Hz
  // The peak is searched for because the two sines do not peak together: it is about 1.08, not
  // 1.5. One 50 Hz period holds three whole ones of 150 Hz, so it covers the sum.
  for (int i = 0; i < 10000; ++i)
    hum_peak = std::max(hum_peak, std::abs(hum(i / 50.0 / 10000)));
  double peak = 0;
  for (float x : in.s)
    peak = std::max(peak, double{std::abs(x)});
  double gain = times * peak / hum_peak;
  Signal out = in;
  for (std::size_t i = 0; i < out.s.size(); ++i)
    out.s[i] = static_cast<float>(out.s[i] + gain * hum(static_cast<double>(i) / in.rate));
  return out;
}

Signal with_dropouts(const Signal& in, double db, double seconds, double every) {
  constexpr double kRamp = 0.001;
  // DB is an amplitude gain and negative for a drop: -20 gives 0.1.
  double low = std::pow(10.0, db / 20);
  Signal out = in;
  for (std::size_t i = 0; i < out.s.size(); ++i) {
    double t = static_cast<double>(i) / in.rate - every / 2;
    if (t < 0) continue;
    // With SECONDS 0.01 a dropout spans 12 ms: 0.5 ms in, the gain is half way down, at 6 ms fully
    // down, and at 11.5 ms half way back.
    double d = std::fmod(t, every);  // into this dropout
    // How far down the gain is, 0 to 1: ramp, SECONDS low, ramp back.
    double down = std::clamp(std::min(d, 2 * kRamp + seconds - d) / kRamp, 0.0, 1.0);
    out.s[i] = static_cast<float>(out.s[i] * (1 - down * (1 - low)));
  }
  return out;
}

Signal high_passed(const Signal& in, double cutoff_hz) {
  // y follows the changes of x and decays towards 0 with the RC time constant.
  double a = std::exp(-2 * std::numbers::pi * cutoff_hz / in.rate);
  Signal out = in;
  double x1 = 0, y = 0;
  for (float& x : out.s) {
    y = a * (y + x - x1);
    // x refers to the output sample itself, so the input must be saved before the next line
    // overwrites it.
    x1 = x;
    x = static_cast<float>(y);
  }
  return out;
}

Signal band_passed(const Signal& in, double low_hz, double high_hz) {
  return butterworth(butterworth(in, Pass::kHigh, low_hz), Pass::kLow, high_hz);
}

Signal channel_noise(const Signal& in, double low_hz, double high_hz, double snr_db,
                     unsigned seed) {
  Signal out = band_passed(in, low_hz, high_hz);
  Signal noise{std::vector<float>(in.s.size()), in.rate};
  std::mt19937 random(seed);
  std::normal_distribution<float> white(0.0f, 1.0f);
  for (float& x : noise.s)
    x = white(random);
  noise = band_passed(noise, low_hz, high_hz);
  // The mask is the unfiltered input: filters ring on into the gaps, so the filtered signal is no
  // longer exactly 0 there and would count them as sounding.
  double wanted = sounding_power(out.s, in.s) / std::pow(10.0, snr_db / 10);
  // The noise is measured after its own filtering, which takes away part of its power.
  double gain = std::sqrt(wanted / sounding_power(noise.s, noise.s));
  for (std::size_t i = 0; i < out.s.size(); ++i)
    out.s[i] = static_cast<float>(out.s[i] + gain * noise.s[i]);
  return out;
}

Signal clipped(const Signal& in, float gain, float offset) {
  Signal out = scaled(in, gain, offset);
  for (float& x : out.s)
    x = std::clamp(x, -1.0f, 1.0f);
  return out;
}

Signal joined(const Signal& a, double seconds, const Signal& b) {
  Signal out = a;
  // The gap is counted at A's rate, and B's samples are appended without conversion.
  out.s.resize(a.s.size() + static_cast<std::size_t>(seconds * a.rate), 0.0f);
  out.s.insert(out.s.end(), b.s.begin(), b.s.end());
  return out;
}

std::vector<std::uint8_t> encode_wav(const Signal& in, const WavLayout& l) {
  unsigned bits = l.format == SampleFormat::kU8    ? 8
                  : l.format == SampleFormat::kS16 ? 16
                  : l.format == SampleFormat::kS24 ? 24
                                                   : 32;
  unsigned bytes = bits / 8;
  // Format tag 3 is IEEE float, 1 is integer PCM.
  std::uint16_t tag = l.format == SampleFormat::kF32 ? 3 : 1;
  auto rate = static_cast<std::uint32_t>(in.rate);
  std::vector<std::uint8_t> fmt;
  append_le(fmt, l.extensible ? 0xFFFE : tag, 2);
  append_le(fmt, l.channels, 2);
  append_le(fmt, rate, 4);
  append_le(fmt, rate * l.channels * bytes, 4);
  append_le(fmt, l.channels * bytes, 2);
  append_le(fmt, bits, 2);
  if (l.extensible) {
    // The extension is 22 bytes: valid bits (2), speaker mask (4) and GUID (16), making the chunk
    // 40 bytes instead of 16.
    append_le(fmt, 22, 2);
    append_le(fmt, bits, 2);
    append_le(fmt, l.channels == 1 ? 0x4 : 0x3, 4);  // speaker mask
    // The sub-format GUID: the format tag, then the fixed tail.
    static constexpr std::uint8_t kTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                               0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    append_le(fmt, tag, 2);
    fmt.insert(fmt.end(), std::begin(kTail), std::end(kTail));
  }
  std::vector<std::uint8_t> data;
  data.reserve(in.s.size() * l.channels * bytes);
  auto put_sample = [&](double x) {
    // Integer formats scale by half their range and then clamp, as +1 has no exact code: in 16
    // bits 1.0 gives 32768, held to 32767, while -1.0 fits as -32768. Floats are written
    // unclamped.
    switch (l.format) {
      case SampleFormat::kU8:
        data.push_back(static_cast<std::uint8_t>(std::clamp(std::lround(x * 128 + 128), 0L, 255L)));
        break;
      case SampleFormat::kS16:
        append_le(data,
                  static_cast<std::uint32_t>(std::clamp(std::lround(x * 32768), -32768L, 32767L)),
                  2);
        break;
      case SampleFormat::kS24:
        append_le(
            data,
            static_cast<std::uint32_t>(std::clamp(std::lround(x * 8388608), -8388608L, 8388607L)),
            3);
        break;
      case SampleFormat::kS32:
        append_le(data,
                  static_cast<std::uint32_t>(
                      std::clamp(std::llround(x * 2147483648.0), -2147483648LL, 2147483647LL)),
                  4);
        break;
      case SampleFormat::kF32: {
        auto f = static_cast<float>(x);
        std::uint32_t u = 0;
        std::memcpy(&u, &f, 4);
        append_le(data, u, 4);
        break;
      }
    }
  };
  for (std::size_t i = 0; i < in.s.size(); ++i) {
    for (unsigned c = 0; c < l.channels; ++c) {
      // A decoy on the other channels: a steady lead-like tone, never a sync.
      double decoy = 0.5 * std::sin(2 * std::numbers::pi * 2450 * static_cast<double>(i) / in.rate);
      // Channels are interleaved frame by frame. at() throws if the other signal is shorter than
      // IN.
      put_sample(c == l.channel ? in.s[i] : l.other != nullptr ? l.other->s.at(i) : decoy);
    }
  }
  std::vector<std::uint8_t> wav;
  put_tag(wav, "RIFF");
  // List header, "INFO", ISFT header, then six bytes of text, terminator and pad: 26 in all. It
  // must match what is written below.
  std::size_t list_size = l.extra_chunk ? 8 + 4 + 8 + 6 : 0;
  // The RIFF size leaves out its own tag and size field: a 16-byte format chunk, no list and 1000
  // data bytes give 1036 in a file of 1044.
  append_le(wav, static_cast<std::uint32_t>(4 + 8 + fmt.size() + list_size + 8 + data.size()), 4);
  put_tag(wav, "WAVE");
  put_tag(wav, "fmt ");
  append_le(wav, static_cast<std::uint32_t>(fmt.size()), 4);
  wav.insert(wav.end(), fmt.begin(), fmt.end());
  if (l.extra_chunk) {
    put_tag(wav, "LIST");
    append_le(wav, 4 + 8 + 6, 4);
    put_tag(wav, "INFOISFT");
    append_le(wav, 5, 4);  // odd: a pad byte follows
    put_tag(wav, "tape");
    wav.push_back(0);
    wav.push_back(0);
  }
  put_tag(wav, "data");
  append_le(wav, static_cast<std::uint32_t>(data.size()), 4);
  wav.insert(wav.end(), data.begin(), data.end());
  return wav;
}

std::vector<std::uint8_t> encode_sndfile(const Signal& in, int format_in) {
  TempDir dir;
  const std::string path = (dir / "encoded").string();
  SF_INFO info{};
  info.samplerate = static_cast<int>(in.rate);
  info.channels = 1;
  info.format = format_in;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  // An empty result means libsndfile could not open the file for this format and rate.
  if (out == nullptr) return {};
  sf_write_float(out, in.s.data(), static_cast<sf_count_t>(in.s.size()));
  // Closing completes the header and flushes the data, so it has to come before the file is read
  // back.
  sf_close(out);
  return read_file(path);
}

}  // namespace tapescan::test
