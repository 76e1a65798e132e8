// The band filter ahead of the decoder: what lies below the pulses goes,
// the pulses' edges stay where they were, and any cut of a recording into
// pushes gives the same samples out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "format/tape_layout.h"
#include "scan/dsp/band_filter.h"
#include "tests/support/wav_signal.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

// Pulses of a 1 and a 0 bit in a fixed, irregular order, AMPLITUDE high.
std::vector<float> pulse_train(std::size_t n, float amplitude) {
  std::vector<float> s;
  for (unsigned k = 0; s.size() < n; ++k) {
    std::size_t half = (k * 7 + k / 3) % 5 < 2 ? BT1_HALF : BT0_HALF;
    s.insert(s.end(), half, amplitude);
    s.insert(s.end(), half, -amplitude);
  }
  s.resize(n);
  return s;
}

// Everything the filter gives for SIGNAL pushed PIECE samples at a time.
std::vector<float> filtered(const std::vector<float>& signal, std::size_t piece) {
  BandFilter f(SAMPLE_RATE);
  std::vector<float> out;
  auto take = [&] {
    std::span<const float> o = f.output();
    const auto have = static_cast<std::int64_t>(out.size());
    for (std::int64_t i = std::max(have, f.output_start());
         i < f.output_start() + static_cast<std::int64_t>(o.size()); ++i)
      out.push_back(o[static_cast<std::size_t>(i - f.output_start())]);
    const auto block = static_cast<std::int64_t>(f.block());
    f.release(static_cast<std::int64_t>(out.size()) / block * block);
  };
  for (std::size_t at = 0; at < signal.size(); at += piece) {
    f.push(std::span(signal).subspan(at, std::min(piece, signal.size() - at)));
    take();
  }
  f.finish();
  take();
  return out;
}

TEST(BandFilter, AnyCutGivesTheSameSamplesOneForOne) {
  std::vector<float> s = pulse_train(20000, 0.5f);
  const std::vector<float> whole = filtered(s, s.size());
  ASSERT_EQ(whole.size(), s.size());
  for (std::size_t piece : {1u, 7u, 100u, 4096u})
    EXPECT_EQ(filtered(s, piece), whole) << piece;
}

TEST(BandFilter, TakesOutDcAndHumAndKeepsTheEdges) {
  const std::size_t n = 40000;
  const float height = 0.01f;
  const std::vector<float> pulses = pulse_train(n, height);
  const std::vector<float> clean = filtered(pulses, n);
  // Hum TIMES the pulses' height, 50 Hz and its third harmonic as
  // humming() makes it, over DC; what is left of it away from the ends, as a
  // part of the pulses' height, at most LEFT.
  struct Hum {
    double times, left;
  };
  for (const Hum hum : {Hum{4, 0.05}, Hum{64, 0.8}}) {
    std::vector<float> s = pulses;
    const double scale = hum.times * height / 1.077;  // the hum's peak to 1
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / SAMPLE_RATE;
      s[i] += static_cast<float>(0.2 + scale * (std::sin(2 * std::numbers::pi * 50 * t) +
                                                0.5 * std::sin(2 * std::numbers::pi * 150 * t)));
    }
    const std::vector<float> hummed = filtered(s, n);
    float left = 0;
    for (std::size_t i = 1000; i + 1000 < n; ++i)
      left = std::max(left, std::abs(hummed[i] - clean[i]));
    EXPECT_LT(left, hum.left * height) << hum.times;
  }
  // The clean pulses change sign exactly where they did.
  for (std::size_t i = 1000; i + 1000 < n; ++i)
    ASSERT_EQ(clean[i] > 0, pulses[i] > 0) << i;
}

TEST(BandFilter, LeavesNoOffsetNextToADropoutsEdges) {
  // The pulses fall 40 dB within a millisecond, stay down for ten and come
  // back as fast, as the robustness table's dropouts do: right up to the
  // edges, the quiet pulses keep more than half their height (where the
  // low-pass leaves them all of it, away from their own edges).
  const std::size_t n = 20000, down = 8000, ramp = 44, low = 441;
  const std::vector<float> s =
      with_dropouts({pulse_train(n, 0.5f)}, -40, 0.010, 2.0 * down / SAMPLE_RATE).s;
  const std::vector<float> out = filtered(s, n);
  const std::size_t reach = LowPass(SAMPLE_RATE).reach();
  for (std::size_t i = down + ramp; i < down + ramp + low; ++i) {
    bool near_edge = false;
    for (std::size_t j = i - reach; j < i + reach; ++j)
      near_edge |= (s[j] > 0) != (s[j + 1] > 0);
    if (!near_edge) {
      ASSERT_GT((s[i] > 0 ? out[i] : -out[i]) / std::abs(s[i]), 0.5f) << i;
    }
  }
}

}  // namespace
