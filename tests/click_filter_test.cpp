// The click filter ahead of the low-pass: a click on a square tape signal
// is taken out and the signal under it put back as it was, a clean or
// noisy recording comes through untouched, any cut of a recording and any
// reading begun within it give the same samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "format/tape_layout.h"
#include "scan/dsp/click_filter.h"

using namespace tapescan;

namespace {

// Everything the filter gives for SIGNAL at RATE, pushed PIECE samples at a
// time, from a reading begun at sample ORIGIN of the recording.
std::vector<float> declicked(const std::vector<float>& signal, std::uint32_t rate,
                             std::size_t piece, std::size_t origin = 0) {
  ClickFilter f(rate);
  f.restart(origin);
  std::vector<float> out;
  for (std::size_t at = origin; at < signal.size(); at += piece) {
    const auto o = f.push(std::span(signal).subspan(at, std::min(piece, signal.size() - at)));
    out.insert(out.end(), o.begin(), o.end());
  }
  const auto o = f.finish();
  out.insert(out.end(), o.begin(), o.end());
  return out;
}

// A square tape signal at 0.5 at 44.1 kHz: a pulse a bit from a fixed seed,
// each a period of two like halves, after a lead-in of 50 pulses.
std::vector<float> square_bits(std::size_t bits, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::vector<float> s;
  const auto pulse = [&](std::size_t half) {
    s.insert(s.end(), half, 0.5f);
    s.insert(s.end(), half, -0.5f);
  };
  for (int i = 0; i < 50; ++i)
    pulse(PRE_HALF);
  for (std::size_t i = 0; i < bits; ++i)
    pulse(random() % 2 != 0 ? BT1_HALF : BT0_HALF);
  return s;
}

// SIGNAL with a click at each of AT: LENGTH samples held at LEVEL.
std::vector<float> clicked(std::vector<float> signal, const std::vector<std::size_t>& starts,
                           std::size_t length, float level) {
  for (std::size_t at : starts)
    std::fill_n(signal.begin() + static_cast<std::ptrdiff_t>(at), length, level);
  return signal;
}

struct Click {
  std::string name;
  std::size_t length;
  float level;
};

TEST(ClickFilter, PutsBackTheSquareSignalUnderEveryClick) {
  const std::vector<float> clean = square_bits(400);
  // A click every 97 samples: on every place of a half in turn, on a
  // half's level, over an edge, either sign, as far as two touching.
  std::vector<std::size_t> at;
  for (std::size_t i = 2000; i + 100 < clean.size(); i += 97)
    at.push_back(i);
  const std::vector<Click> clicks = {
      {"one sample up", 1, 0.9f},      {"two down", 2, -0.9f},     {"three up", 3, 0.9f},
      {"four down", 4, -0.9f},         {"five up", 5, 0.9f},       {"five down", 5, -0.9f},
      {"five at full scale", 5, 1.0f}, {"three at 80 %", 3, 0.8f},
  };
  for (const Click& c : clicks) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(declicked(clicked(clean, at, c.length, c.level), SAMPLE_RATE, 4096), clean);
  }
  // Two clicks touching, the second of the other sign: shorter than a
  // half, so that they cover one edge at most. (Over a whole half, nothing
  // is left to tell it was there.)
  std::vector<std::size_t> after;
  for (std::size_t i : at)
    after.push_back(i + 4);
  EXPECT_EQ(declicked(clicked(clicked(clean, at, 4, 0.9f), after, 3, -0.9f), SAMPLE_RATE, 4096),
            clean);
}

std::vector<float> sine_wave(double hz, float level, std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = level * static_cast<float>(
                       std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / SAMPLE_RATE));
  return s;
}

TEST(ClickFilter, LeavesWhatHoldsNoClickSampleForSample) {
  const std::vector<float> square = square_bits(400);
  std::vector<float> stepping = square;  // a dropout 60 dB down, abrupt at both ends
  std::transform(stepping.begin() + 3000, stepping.begin() + 4323, stepping.begin() + 3000,
                 [](float v) { return v / 1000; });
  std::vector<float> humming = sine_wave(50, 0.8f, square.size());  // hum 16 times the signal
  for (std::size_t i = 0; i < square.size(); ++i)
    humming[i] += square[i] / 10;
  std::mt19937 random(2);
  std::normal_distribution<float> noise(0, 0.15f);
  std::vector<float> noisy = square;  // white noise at 10 dB under the signal
  for (float& v : noisy)
    v = std::clamp(v + noise(random), -1.0f, 1.0f);
  std::vector<float> hiss(square.size());  // a gap's hiss, -50 dBFS RMS
  for (float& v : hiss)
    v = noise(random) / 50;
  const std::vector<std::pair<std::string, std::vector<float>>> recordings = {
      {"square", square}, {"dropout", stepping}, {"hum", humming},
      {"noise", noisy},   {"hiss", hiss},        {"2 kHz sine", sine_wave(2000, 0.5f, 20000)},
  };
  for (const auto& [name, signal] : recordings)
    EXPECT_EQ(declicked(signal, SAMPLE_RATE, 4096), signal) << name;
}

TEST(ClickFilter, AnyCutAndAnyStartGiveTheSameSamples) {
  for (std::uint32_t rate : {44100u, 96000u}) {
    const std::vector<float> square = square_bits(600);
    std::vector<std::size_t> at;
    for (std::size_t i = 1500; i + 100 < square.size(); i += 211)
      at.push_back(i);
    const std::vector<float> s = clicked(square, at, 3, -0.9f);
    const std::vector<float> whole = declicked(s, rate, s.size());
    ASSERT_EQ(whole.size(), s.size()) << rate;
    for (std::size_t piece : {1u, 7u, 100u, 4096u})
      EXPECT_EQ(declicked(s, rate, piece), whole) << rate << " " << piece;
    // A reading begun anywhere, a few hundred samples on.
    for (std::size_t origin : {1237u, 5000u}) {
      const std::vector<float> later = declicked(s, rate, 4096, origin);
      ASSERT_EQ(later.size(), s.size() - origin) << rate << " " << origin;
      EXPECT_TRUE(std::equal(later.begin() + 400, later.end(),
                             whole.begin() + static_cast<std::ptrdiff_t>(origin + 400)))
          << rate << " " << origin;
    }
  }
}

TEST(ClickFilter, DoesNothingWhereAHalfIsNoLongerThanAClick) {
  const std::vector<float> s = clicked(sine_wave(1000, 0.5f, 4000), {1000, 2000}, 1, 0.9f);
  ClickFilter f(8000);
  const auto out = f.push(s);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), s.begin(), s.end()));
  EXPECT_TRUE(f.finish().empty());
}

}  // namespace
