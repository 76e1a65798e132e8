#include "scan/dsp/low_pass.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "format/tape_layout.h"

namespace {

// A sum spans 3 of the 8 samples of a 1 bit's half at 44.1 kHz: the
// triangle reaches 2 samples either way, short of the next edge. (Sums of
// 4, cutting at 3.6 kHz, take more noise and more of the pulses' own edges:
// a line that ends at 3.5 kHz reads worse.)
constexpr double SUM_OF_HALF = 3.0 / 8;

// A header may give any rate, and the sums cost an addition a sample for
// every sample they span: beyond about 940 kHz they span no more than this.
constexpr std::size_t MAX_WIDTH = 64;

std::size_t WIDTH_AT(std::uint32_t RATE) {
  const double width = static_cast<double>(RATE) / SAMPLE_RATE * BT1_HALF * SUM_OF_HALF;
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(width)), 1, MAX_WIDTH);
}

// The N outputs from X into Y: the triangle over X[I] to X[I + 2 (W - 1)],
// the sum of W sums of W samples, each output summed in the same order
// wherever the recording was cut. BOX: scratch for N + W - 1 sums.
template <std::size_t FIXED>
void TRIANGLE(const float* X, std::size_t N, std::size_t W, std::vector<float>& BOX, float* Y) {
  const std::size_t w = FIXED != 0 ? FIXED : W;
  const float scale = 1.0f / static_cast<float>(w * w);
  if constexpr (FIXED == 3) {
    // In one pass, the weights 1 2 3 2 1 a pair at a time: one loop the
    // compiler keeps in vectors, with no sums stored between.
    for (std::size_t i = 0; i < N; ++i) {
      const float* x = X + i;
      Y[i] = ((x[0] + x[4]) + (2 * (x[1] + x[3]) + 3 * x[2])) * scale;
    }
  } else {
    // A term at a time over all the samples: the inner loops run in vectors.
    const std::size_t boxes = N + w - 1;
    if (BOX.size() < boxes) BOX.resize(boxes);
    float* box = BOX.data();
    std::copy_n(X, boxes, box);
    for (std::size_t j = 1; j < w; ++j)
      for (std::size_t i = 0; i < boxes; ++i)
        box[i] += X[i + j];
    std::copy_n(box, N, Y);
    for (std::size_t j = 1; j < w; ++j)
      for (std::size_t i = 0; i < N; ++i)
        Y[i] += box[i + j];
    for (std::size_t i = 0; i < N; ++i)
      Y[i] *= scale;
  }
}

// The sums of a recording at 44.1 or 48 kHz, their loops unrolled.
constexpr std::size_t USUAL_WIDTH = 3;

// The steep cut: half the signal through at STEEP_CUT_HZ, the taps reaching
// STEEP_REACH_SECONDS either way (60 samples at 44.1 kHz). Measured on a
// 300-5,000 Hz line at 9 dB SNR: 3.8 kHz read more starts than 3.6 or
// 4 kHz, and taps reaching 90 samples read fewer than 60.
constexpr double STEEP_CUT_HZ = 3800;
constexpr double STEEP_REACH_SECONDS = 60.0 / SAMPLE_RATE;
// As with the sums: whatever rate a header gives, the taps stay this few.
constexpr std::size_t MAX_STEEP_REACH = 256;
// Below this share of the rate the cut leaves a band to take.
constexpr double STEEP_MAX_SHARE = 0.4;

// The taps from the centre out: a sinc under a Blackman window, their sum 1.
std::vector<float> STEEP_TAPS(std::uint32_t RATE) {
  const auto reach = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::lround(RATE * STEEP_REACH_SECONDS)), 1, MAX_STEEP_REACH);
  const double cut = 2 * STEEP_CUT_HZ / RATE, pi = std::acos(-1.0);
  std::vector<double> taps;
  double sum = 0;
  for (std::size_t k = 0; k <= reach; ++k) {
    const double x = pi * cut * static_cast<double>(k);
    const double a = pi * static_cast<double>(reach + 1 + k) / static_cast<double>(reach + 1);
    const double window = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a);
    taps.push_back((k == 0 ? 1 : std::sin(x) / x) * window);
    sum += k == 0 ? taps.back() : 2 * taps.back();
  }
  std::vector<float> out;
  for (double t : taps)
    out.push_back(static_cast<float>(t / sum));
  return out;
}

// The N outputs from X into Y: H[0] times X[I + R], plus H[K] times the two
// samples K either side of it, K from R down (R = H.size() - 1), each output
// summed in the same order wherever the recording was cut.
void STEEP(const float* X, std::size_t N, std::span<const float> H, float* Y) {
  const std::size_t r = H.size() - 1;
  for (std::size_t i = 0; i < N; ++i)
    Y[i] = H[r] * (X[i] + X[i + 2 * r]);
  for (std::size_t k = r - 1; k > 0; --k) {
    const float h = H[k];
    const float *before = X + r - k, *after = X + r + k;
    for (std::size_t i = 0; i < N; ++i)
      Y[i] += h * (before[i] + after[i]);
  }
  for (std::size_t i = 0; i < N; ++i)
    Y[i] += H[0] * X[i + r];
}

}  // namespace

bool LowPass::STEEPER_AT(std::uint32_t RATE) {
  return STEEP_CUT_HZ < STEEP_MAX_SHARE * RATE;
}

LowPass::LowPass(std::uint32_t RATE, Shape SHAPE) {
  if (SHAPE == Shape::STEEP && STEEPER_AT(RATE)) {
    steep_ = STEEP_TAPS(RATE);
    reach_ = steep_.size() - 1;
  } else {
    width_ = WIDTH_AT(RATE);
    reach_ = width_ - 1;
  }
  RESTART();
}

std::span<const float> LowPass::PUSH(std::span<const float> SAMPLES) {
  if (reach_ == 0) return SAMPLES;
  const std::size_t reach = 2 * reach_, kept = kept_.size();
  const std::size_t total = kept + SAMPLES.size();
  if (total <= reach) {
    kept_.insert(kept_.end(), SAMPLES.begin(), SAMPLES.end());
    return {};
  }
  // Output I is centred on sample I + REACH of the input kept followed
  // by SAMPLES: those that reach into the input kept are taken from a copy
  // of both, the rest where SAMPLES lie.
  const std::size_t n = total - reach, head = std::min(n, kept);
  const auto filter = [&](const float* X, std::size_t N, float* Y) {
    if (!steep_.empty())
      STEEP(X, N, steep_, Y);
    else if (width_ == USUAL_WIDTH)
      TRIANGLE<USUAL_WIDTH>(X, N, width_, box_, Y);
    else
      TRIANGLE<0>(X, N, width_, box_, Y);
  };
  if (out_.size() < n) out_.resize(n);
  joined_ = kept_;
  joined_.insert(joined_.end(), SAMPLES.begin(),
                 SAMPLES.begin() + static_cast<std::ptrdiff_t>(head + reach - kept));
  filter(joined_.data(), head, out_.data());
  if (n > head) filter(SAMPLES.data(), n - head, out_.data() + head);
  // Keep the input from the next output's first sample on.
  if (n >= kept) {
    kept_.assign(SAMPLES.begin() + static_cast<std::ptrdiff_t>(n - kept), SAMPLES.end());
  } else {
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
    kept_.insert(kept_.end(), SAMPLES.begin(), SAMPLES.end());
  }
  return {out_.data(), n};
}

std::span<const float> LowPass::FINISH() {
  const std::vector<float> silence(reach_, 0.0f);
  return PUSH(silence);
}

void LowPass::PUSH(std::span<const float> SAMPLES, std::vector<float>& OUT) {
  if (reach_ == 0) {
    OUT.assign(SAMPLES.begin(), SAMPLES.end());
    return;
  }
  out_.swap(OUT);
  const std::size_t n = PUSH(SAMPLES).size();
  out_.swap(OUT);
  OUT.resize(n);
}

void LowPass::FINISH(std::vector<float>& OUT) {
  const std::vector<float> silence(reach_, 0.0f);
  PUSH(silence, OUT);
}
