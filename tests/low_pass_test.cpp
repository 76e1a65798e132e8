// The low-pass ahead of the band filter: the noise above the pulses goes
// (with a second reading's steep cut, below them too), the pulses and their
// edges stay where they were, and any cut of a recording into pushes gives
// the same samples out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "scan/dsp/low_pass.h"

using namespace tapescan;

namespace {

// Everything the low-pass gives for SIGNAL at RATE, pushed PIECE samples at
// a time.
std::vector<float> low_passed(const std::vector<float>& signal, std::uint32_t rate,
                              std::size_t piece, LowPass::Shape shape = LowPass::Shape::kTriangle) {
  LowPass f(rate, shape);
  std::vector<float> out;
  for (std::size_t at = 0; at < signal.size(); at += piece) {
    const auto o = f.push(std::span(signal).subspan(at, std::min(piece, signal.size() - at)));
    out.insert(out.end(), o.begin(), o.end());
  }
  const auto o = f.finish();
  out.insert(out.end(), o.begin(), o.end());
  return out;
}

std::vector<float> sine(double hz, std::uint32_t rate, std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<float>(0.5 *
                              std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return s;
}

// The largest magnitude away from the ends.
float peak(const std::vector<float>& s) {
  float peak = 0;
  for (std::size_t i = s.size() / 4; i < s.size() * 3 / 4; ++i)
    peak = std::max(peak, std::abs(s[i]));
  return peak;
}

TEST(LowPass, AnyCutGivesTheSameSamplesOneForOne) {
  // Sums of 3 at 44.1 kHz (the unrolled loop), of 7 at 96 kHz; the steep
  // cut's 121 and 263 taps.
  for (auto shape : {LowPass::Shape::kTriangle, LowPass::Shape::kSteep}) {
    for (std::uint32_t rate : {44100u, 96000u}) {
      std::vector<float> s = sine(2000, rate, 5000);
      for (std::size_t i = 0; i < s.size(); i += 37)
        s[i] += 0.3f;
      const std::vector<float> whole = low_passed(s, rate, s.size(), shape);
      ASSERT_EQ(whole.size(), s.size()) << rate;
      for (std::size_t piece : {1u, 2u, 5u, 100u, 4096u})
        EXPECT_EQ(low_passed(s, rate, piece, shape), whole) << rate << " " << piece;
    }
  }
}

TEST(LowPass, KeepsThePulsesAndTakesTheNoiseAbove) {
  // At 44.1 kHz. The triangle: the pulses' band at most 1 dB down, 10 kHz by
  // over 14 dB. The steep cut, a band: flat through the bits' and the lead's
  // frequencies, the sync's about 1 dB down, half at 900 Hz and at 3.8 kHz,
  // 4.5 kHz down by over 35 dB and hum at 150 Hz by over 40.
  using enum LowPass::Shape;
  for (auto [shape, hz, least, most] : {std::tuple{kTriangle, 1300.0, 0.95f, 1.0f},
                                        {kTriangle, 2800.0, 0.89f, 1.0f},
                                        {kTriangle, 10000.0, 0.0f, 0.19f},
                                        {kSteep, 150.0, 0.0f, 0.01f},
                                        {kSteep, 900.0, 0.49f, 0.51f},
                                        {kSteep, 1300.0, 0.86f, 0.9f},
                                        {kSteep, 2000.0, 0.99f, 1.001f},
                                        {kSteep, 2800.0, 0.99f, 1.001f},
                                        {kSteep, 3800.0, 0.49f, 0.51f},
                                        {kSteep, 4500.0, 0.0f, 0.018f},
                                        {kSteep, 10000.0, 0.0f, 0.001f}}) {
    const float gain = peak(low_passed(sine(hz, 44100, 4000), 44100, 4000, shape)) / 0.5f;
    EXPECT_GE(gain, least) << hz;
    EXPECT_LE(gain, most) << hz;
  }
}

TEST(LowPass, AnEdgeOutOfSilenceIsCentredWhereItWas) {
  // Sample N out is the input about N: a step's half height stays between
  // the samples either side of it, and it reaches no further either way
  // than the triangle does.
  std::vector<float> s(100, 0.0f);
  std::fill(s.begin() + 50, s.end(), 1.0f);
  const std::vector<float> out = low_passed(s, 44100, 7);
  EXPECT_LT(out[49], 0.5f);
  EXPECT_GT(out[50], 0.5f);
  EXPECT_NEAR(out[49] + out[50], 1.0f, 1e-6f);
  EXPECT_EQ(out[47], 0.0f);
  EXPECT_EQ(out[52], 1.0f);
}

TEST(LowPass, BelowTwiceTheBandNothingIsDone) {
  const std::vector<float> s = sine(2000, 11025, 3000);
  EXPECT_EQ(LowPass(11025).reach(), 0u);
  EXPECT_EQ(low_passed(s, 11025, 100), s);
}

TEST(LowPass, TheSumsStayShortAtAnyRateAHeaderGives) {
  // 150,994,944 Hz would make them 10,272 samples long, and each sample
  // would cost as many additions; the steep cut's taps as many
  // multiplications.
  EXPECT_EQ(LowPass(192000).reach(), 12u);
  EXPECT_EQ(LowPass(150994944).reach(), 63u);
  EXPECT_EQ(LowPass(192000, LowPass::Shape::kSteep).reach(), 256u);
  EXPECT_EQ(LowPass(150994944, LowPass::Shape::kSteep).reach(), 256u);
}

TEST(LowPass, TheSteepCutIsTakenOnlyWhereItLeavesABandToTake) {
  // At 8 kHz the cut would lie at the band's edge: the triangle stands in.
  EXPECT_FALSE(LowPass::steeper_at(8000));
  EXPECT_EQ(LowPass(8000, LowPass::Shape::kSteep).reach(), LowPass(8000).reach());
  EXPECT_TRUE(LowPass::steeper_at(11025));
  EXPECT_EQ(LowPass(44100, LowPass::Shape::kSteep).reach(), 60u);
}

}  // namespace
