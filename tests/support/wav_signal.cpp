#include "tests/support/wav_signal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string_view>

#include "signal/wav_stream.h"
#include "tests/support/bytes.h"

namespace {

void PUT_TAG(std::vector<std::uint8_t>& B, std::string_view TAG) {
  for (char c : TAG)
    B.push_back(static_cast<std::uint8_t>(c));
}

// One second-order Butterworth section (of a cascade with quality Q).
struct Biquad {
  double B0, B1, B2, A1, A2;
  double X1 = 0, X2 = 0, Y1 = 0, Y2 = 0;
  Biquad(double CUTOFF, double RATE, double Q) {
    double w = 2 * std::numbers::pi * CUTOFF / RATE;
    double alpha = std::sin(w) / (2 * Q);
    double a0 = 1 + alpha;
    B0 = (1 - std::cos(w)) / 2 / a0;
    B1 = (1 - std::cos(w)) / a0;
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
  Signal out{{}, IN.RATE};
  double length = static_cast<double>(IN.S.size());
  for (double t = 0; t + 1 < length;) {
    auto k = static_cast<std::size_t>(t);
    double f = t - static_cast<double>(k);
    out.S.push_back(static_cast<float>(IN.S[k] + (IN.S[k + 1] - IN.S[k]) * f));
    t += FROM + (TO - FROM) * t / length;
  }
  return out;
}

Signal SCALED(const Signal& IN, float GAIN, float OFFSET) {
  Signal out = IN;
  for (float& x : out.S)
    x = x * GAIN + OFFSET;
  return out;
}

Signal WITH_NOISE(const Signal& IN, double SNR_DB, unsigned SEED) {
  double power = 0;
  std::size_t loud = 0;
  for (float x : IN.S) {
    if (x != 0) {
      power += double{x} * x;
      ++loud;
    }
  }
  power /= static_cast<double>(std::max<std::size_t>(loud, 1));
  std::mt19937 random(SEED);
  std::normal_distribution<double> noise(0.0, std::sqrt(power / std::pow(10.0, SNR_DB / 10)));
  Signal out = IN;
  for (float& x : out.S)
    x = static_cast<float>(x + noise(random));
  return out;
}

Signal LOW_PASSED(const Signal& IN, double CUTOFF_HZ) {
  // Butterworth, fourth order: two sections with these qualities.
  Biquad first(CUTOFF_HZ, IN.RATE, 0.5411961), second(CUTOFF_HZ, IN.RATE, 1.3065630);
  Signal out = IN;
  for (float& x : out.S)
    x = static_cast<float>(second.STEP(first.STEP(x)));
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
