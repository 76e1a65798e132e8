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

namespace {

void PUT_TAG(std::vector<std::uint8_t>& B, std::string_view TAG) {
  for (char c : TAG)
    B.push_back(static_cast<std::uint8_t>(c));
}

enum class Pass { LOW, HIGH };

// One second-order Butterworth section (of a cascade with quality Q).
struct Biquad {
  double B0, B1, B2, A1, A2;
  double X1 = 0, X2 = 0, Y1 = 0, Y2 = 0;
  Biquad(Pass KIND, double CUTOFF, double RATE, double Q) {
    double w = 2 * std::numbers::pi * CUTOFF / RATE;
    double alpha = std::sin(w) / (2 * Q);
    double a0 = 1 + alpha;
    double side = KIND == Pass::LOW ? 1 - std::cos(w) : 1 + std::cos(w);
    B0 = side / 2 / a0;
    B1 = (KIND == Pass::LOW ? side : -side) / a0;
    B2 = B0;
    A1 = -2 * std::cos(w) / a0;
    A2 = (1 - alpha) / a0;
  }
  double STEP(double X) {
    double y = B0 * X + B1 * X1 + B2 * X2 - A1 * Y1 - A2 * Y2;
    X2 = X1;
    X1 = X;
    Y2 = Y1;
    Y1 = y;
    return y;
  }
};

// Butterworth, fourth order: two sections with these qualities.
Signal BUTTERWORTH(const Signal& IN, Pass KIND, double CUTOFF_HZ) {
  Biquad first(KIND, CUTOFF_HZ, IN.RATE, 0.5411961), second(KIND, CUTOFF_HZ, IN.RATE, 1.3065630);
  Signal out = IN;
  for (float& x : out.S)
    x = static_cast<float>(second.STEP(first.STEP(x)));
  return out;
}

// The mean power of S over the samples where MASK is not silent.
double SOUNDING_POWER(const std::vector<float>& S, const std::vector<float>& MASK) {
  double power = 0;
  std::size_t loud = 0;
  for (std::size_t i = 0; i < S.size(); ++i) {
    if (MASK[i] != 0) {
      power += double{S[i]} * S[i];
      ++loud;
    }
  }
  return power / static_cast<double>(std::max<std::size_t>(loud, 1));
}

// IN played at a varying speed, the sample rate unchanged: each sample out
// read by linear interpolation at T, which then moves on by SPEED(T, the
// time of the sample out in seconds).
template <class Speed>
Signal PLAYED_AT(const Signal& IN, Speed SPEED) {
  Signal out{{}, IN.RATE};
  const double length = static_cast<double>(IN.S.size());
  for (double t = 0; t + 1 < length;) {
    auto k = static_cast<std::size_t>(t);
    double f = t - static_cast<double>(k);
    out.S.push_back(static_cast<float>(IN.S[k] + (IN.S[k + 1] - IN.S[k]) * f));
    t += SPEED(t, static_cast<double>(out.S.size() - 1) / IN.RATE);
  }
  return out;
}

}  // namespace

Signal FROM_CONVERTER_WAV(const std::vector<std::uint8_t>& WAV) {
  Signal s;
  s.S.reserve(WAV.size() > WAV_HEADER_SIZE ? WAV.size() - WAV_HEADER_SIZE : 0);
  for (std::size_t i = WAV_HEADER_SIZE; i < WAV.size(); ++i) {
    s.S.push_back((static_cast<float>(WAV[i]) - SILENCE) / 128.0f);
  }
  return s;
}

Signal RESAMPLED(const Signal& IN, double RATE) {
  Signal out{{}, RATE};
  double step = IN.RATE / RATE;
  auto n = static_cast<std::size_t>(static_cast<double>(IN.S.size()) / step);
  out.S.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) * step;
    auto k = static_cast<std::size_t>(t);
    double f = t - static_cast<double>(k);
    float a = IN.S[k];
    float b = k + 1 < IN.S.size() ? IN.S[k + 1] : a;
    out.S[i] = static_cast<float>(a + (b - a) * f);
  }
  return out;
}

Signal SPEED_CHANGED(const Signal& IN, double FACTOR) {
  Signal out = RESAMPLED({IN.S, IN.RATE * FACTOR}, IN.RATE);
  return out;
}

Signal SPEED_DRIFTING(const Signal& IN, double FROM, double TO) {
  const double length = static_cast<double>(IN.S.size());
  return PLAYED_AT(IN, [&](double T, double) { return FROM + (TO - FROM) * T / length; });
}

Signal SCALED(const Signal& IN, float GAIN, float OFFSET) {
  Signal out = IN;
  for (float& x : out.S)
    x = x * GAIN + OFFSET;
  return out;
}

Signal WITH_NOISE(const Signal& IN, double SNR_DB, unsigned SEED) {
  double power = SOUNDING_POWER(IN.S, IN.S);
  std::mt19937 random(SEED);
  std::normal_distribution<double> noise(0.0, std::sqrt(power / std::pow(10.0, SNR_DB / 10)));
  Signal out = IN;
  for (float& x : out.S)
    x = static_cast<float>(x + noise(random));
  return out;
}

Signal LOW_PASSED(const Signal& IN, double CUTOFF_HZ) {
  return BUTTERWORTH(IN, Pass::LOW, CUTOFF_HZ);
}

Signal WOW(const Signal& IN, double DEPTH, double HZ) {
  return PLAYED_AT(IN, [&](double, double NOW) {
    return 1 + DEPTH * std::sin(2 * std::numbers::pi * HZ * NOW);
  });
}

Signal WITH_HUM(const Signal& IN, double TIMES) {
  auto hum = [](double T) {
    return std::sin(2 * std::numbers::pi * 50 * T) + 0.5 * std::sin(2 * std::numbers::pi * 150 * T);
  };
  double hum_peak = 0;  // over one period of 50 Hz
  for (int i = 0; i < 10000; ++i)
    hum_peak = std::max(hum_peak, std::abs(hum(i / 50.0 / 10000)));
  double peak = 0;
  for (float x : IN.S)
    peak = std::max(peak, double{std::abs(x)});
  double gain = TIMES * peak / hum_peak;
  Signal out = IN;
  for (std::size_t i = 0; i < out.S.size(); ++i)
    out.S[i] = static_cast<float>(out.S[i] + gain * hum(static_cast<double>(i) / IN.RATE));
  return out;
}

Signal WITH_DROPOUTS(const Signal& IN, double DB, double SECONDS, double EVERY) {
  constexpr double RAMP = 0.001;
  double low = std::pow(10.0, DB / 20);
  Signal out = IN;
  for (std::size_t i = 0; i < out.S.size(); ++i) {
    double t = static_cast<double>(i) / IN.RATE - EVERY / 2;
    if (t < 0) continue;
    double d = std::fmod(t, EVERY);  // into this dropout
    // How far down the gain is, 0 to 1: ramp, SECONDS low, ramp back.
    double down = std::clamp(std::min(d, 2 * RAMP + SECONDS - d) / RAMP, 0.0, 1.0);
    out.S[i] = static_cast<float>(out.S[i] * (1 - down * (1 - low)));
  }
  return out;
}

Signal HIGH_PASSED(const Signal& IN, double CUTOFF_HZ) {
  // y follows the changes of x and decays towards 0 with the RC time constant.
  double a = std::exp(-2 * std::numbers::pi * CUTOFF_HZ / IN.RATE);
  Signal out = IN;
  double x1 = 0, y = 0;
  for (float& x : out.S) {
    y = a * (y + x - x1);
    x1 = x;
    x = static_cast<float>(y);
  }
  return out;
}

Signal BAND_PASSED(const Signal& IN, double LOW_HZ, double HIGH_HZ) {
  return BUTTERWORTH(BUTTERWORTH(IN, Pass::HIGH, LOW_HZ), Pass::LOW, HIGH_HZ);
}

Signal CHANNEL_NOISE(const Signal& IN, double LOW_HZ, double HIGH_HZ, double SNR_DB,
                     unsigned SEED) {
  Signal out = BAND_PASSED(IN, LOW_HZ, HIGH_HZ);
  Signal noise{std::vector<float>(IN.S.size()), IN.RATE};
  std::mt19937 random(SEED);
  std::normal_distribution<float> white(0.0f, 1.0f);
  for (float& x : noise.S)
    x = white(random);
  noise = BAND_PASSED(noise, LOW_HZ, HIGH_HZ);
  double wanted = SOUNDING_POWER(out.S, IN.S) / std::pow(10.0, SNR_DB / 10);
  double gain = std::sqrt(wanted / SOUNDING_POWER(noise.S, noise.S));
  for (std::size_t i = 0; i < out.S.size(); ++i)
    out.S[i] = static_cast<float>(out.S[i] + gain * noise.S[i]);
  return out;
}

Signal CLIPPED(const Signal& IN, float GAIN, float OFFSET) {
  Signal out = SCALED(IN, GAIN, OFFSET);
  for (float& x : out.S)
    x = std::clamp(x, -1.0f, 1.0f);
  return out;
}

Signal JOINED(const Signal& A, double SECONDS, const Signal& B) {
  Signal out = A;
  out.S.resize(A.S.size() + static_cast<std::size_t>(SECONDS * A.RATE), 0.0f);
  out.S.insert(out.S.end(), B.S.begin(), B.S.end());
  return out;
}

std::vector<std::uint8_t> ENCODE_WAV(const Signal& IN, const WavLayout& L) {
  unsigned bits = L.FORMAT == SampleFormat::U8    ? 8
                  : L.FORMAT == SampleFormat::S16 ? 16
                  : L.FORMAT == SampleFormat::S24 ? 24
                                                  : 32;
  unsigned bytes = bits / 8;
  std::uint16_t tag = L.FORMAT == SampleFormat::F32 ? 3 : 1;
  auto rate = static_cast<std::uint32_t>(IN.RATE);
  std::vector<std::uint8_t> fmt;
  APPEND_LE(fmt, L.EXTENSIBLE ? 0xFFFE : tag, 2);
  APPEND_LE(fmt, L.CHANNELS, 2);
  APPEND_LE(fmt, rate, 4);
  APPEND_LE(fmt, rate * L.CHANNELS * bytes, 4);
  APPEND_LE(fmt, L.CHANNELS * bytes, 2);
  APPEND_LE(fmt, bits, 2);
  if (L.EXTENSIBLE) {
    APPEND_LE(fmt, 22, 2);
    APPEND_LE(fmt, bits, 2);
    APPEND_LE(fmt, L.CHANNELS == 1 ? 0x4 : 0x3, 4);  // speaker mask
    // The sub-format GUID: the format tag, then the fixed tail.
    static constexpr std::uint8_t TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    APPEND_LE(fmt, tag, 2);
    fmt.insert(fmt.end(), std::begin(TAIL), std::end(TAIL));
  }
  std::vector<std::uint8_t> data;
  data.reserve(IN.S.size() * L.CHANNELS * bytes);
  auto put_sample = [&](double x) {
    switch (L.FORMAT) {
      case SampleFormat::U8:
        data.push_back(static_cast<std::uint8_t>(std::clamp(std::lround(x * 128 + 128), 0L, 255L)));
        break;
      case SampleFormat::S16:
        APPEND_LE(data,
                  static_cast<std::uint32_t>(std::clamp(std::lround(x * 32768), -32768L, 32767L)),
                  2);
        break;
      case SampleFormat::S24:
        APPEND_LE(
            data,
            static_cast<std::uint32_t>(std::clamp(std::lround(x * 8388608), -8388608L, 8388607L)),
            3);
        break;
      case SampleFormat::S32:
        APPEND_LE(data,
                  static_cast<std::uint32_t>(
                      std::clamp(std::llround(x * 2147483648.0), -2147483648LL, 2147483647LL)),
                  4);
        break;
      case SampleFormat::F32: {
        auto f = static_cast<float>(x);
        std::uint32_t u = 0;
        std::memcpy(&u, &f, 4);
        APPEND_LE(data, u, 4);
        break;
      }
    }
  };
  for (std::size_t i = 0; i < IN.S.size(); ++i) {
    for (unsigned c = 0; c < L.CHANNELS; ++c) {
      // A decoy on the other channels: a steady lead-like tone, never a sync.
      double decoy = 0.5 * std::sin(2 * std::numbers::pi * 2450 * static_cast<double>(i) / IN.RATE);
      put_sample(c == L.CHANNEL ? IN.S[i] : decoy);
    }
  }
  std::vector<std::uint8_t> wav;
  PUT_TAG(wav, "RIFF");
  std::size_t list_size = L.EXTRA_CHUNK ? 8 + 4 + 8 + 6 : 0;
  APPEND_LE(wav, static_cast<std::uint32_t>(4 + 8 + fmt.size() + list_size + 8 + data.size()), 4);
  PUT_TAG(wav, "WAVE");
  PUT_TAG(wav, "fmt ");
  APPEND_LE(wav, static_cast<std::uint32_t>(fmt.size()), 4);
  wav.insert(wav.end(), fmt.begin(), fmt.end());
  if (L.EXTRA_CHUNK) {
    PUT_TAG(wav, "LIST");
    APPEND_LE(wav, 4 + 8 + 6, 4);
    PUT_TAG(wav, "INFOISFT");
    APPEND_LE(wav, 5, 4);  // odd: a pad byte follows
    PUT_TAG(wav, "tape");
    wav.push_back(0);
    wav.push_back(0);
  }
  PUT_TAG(wav, "data");
  APPEND_LE(wav, static_cast<std::uint32_t>(data.size()), 4);
  wav.insert(wav.end(), data.begin(), data.end());
  return wav;
}

std::vector<std::uint8_t> ENCODE_SNDFILE(const Signal& IN, int FORMAT) {
  TempDir dir;
  const std::string path = (dir / "encoded").string();
  SF_INFO info{};
  info.samplerate = static_cast<int>(IN.RATE);
  info.channels = 1;
  info.format = FORMAT;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  if (out == nullptr) return {};
  sf_write_float(out, IN.S.data(), static_cast<sf_count_t>(IN.S.size()));
  sf_close(out);
  return READ_FILE(path);
}
