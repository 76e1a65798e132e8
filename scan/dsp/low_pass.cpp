#include "scan/dsp/low_pass.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "format/tape_layout.h"

namespace tapescan {

namespace {

// A sum spans 3 of the 8 samples of a 1 bit's half at 44.1 kHz: the
// triangle reaches 2 samples either way, short of the next edge. (Sums of
// 4, cutting at 3.6 kHz, take more noise and more of the pulses' own edges:
// a line that ends at 3.5 kHz reads worse.)
constexpr double kSumOfHalf = 3.0 / 8;

// A header may give any rate, and the sums cost an addition a sample for
// every sample they span: beyond about 940 kHz they span no more than this.
constexpr std::size_t kMaxWidth = 64;

std::size_t width_at(std::uint32_t rate) {
  const double width = static_cast<double>(rate) / SAMPLE_RATE * BT1_HALF * kSumOfHalf;
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(width)), 1, kMaxWidth);
}

// The N outputs from X into Y: the triangle over X[I] to X[I + 2 (W - 1)],
// the sum of W sums of W samples, each output summed in the same order
// wherever the recording was cut. BOX: scratch for N + W - 1 sums.
template <std::size_t FIXED>
void triangle(const float* x_in, std::size_t n, std::size_t w_in, std::vector<float>& box_in,
              float* y) {
  const std::size_t w = FIXED != 0 ? FIXED : w_in;
  const float scale = 1.0f / static_cast<float>(w * w);
  if constexpr (FIXED == 3) {
    // In one pass, the weights 1 2 3 2 1 a pair at a time: one loop the
    // compiler keeps in vectors, with no sums stored between.
    for (std::size_t i = 0; i < n; ++i) {
      const float* x = x_in + i;
      y[i] = ((x[0] + x[4]) + (2 * (x[1] + x[3]) + 3 * x[2])) * scale;
    }
  } else {
    // A term at a time over all the samples: the inner loops run in vectors.
    const std::size_t boxes = n + w - 1;
    if (box_in.size() < boxes) box_in.resize(boxes);
    float* box = box_in.data();
    std::copy_n(x_in, boxes, box);
    for (std::size_t j = 1; j < w; ++j)
      for (std::size_t i = 0; i < boxes; ++i)
        box[i] += x_in[i + j];
    std::copy_n(box, n, y);
    for (std::size_t j = 1; j < w; ++j)
      for (std::size_t i = 0; i < n; ++i)
        y[i] += box[i + j];
    for (std::size_t i = 0; i < n; ++i)
      y[i] *= scale;
  }
}

// The sums of a recording at 44.1 or 48 kHz, their loops unrolled.
constexpr std::size_t kUsualWidth = 3;

// The steep cut: half the signal through at kSteepCutHz and at
// kSteepLowCutHz, the taps reaching kSteepReachSeconds either way (60 samples
// at 44.1 kHz). Measured on a 300-5,000 Hz line at 9 dB SNR: 3.8 kHz read
// more starts than 3.6 or 4 kHz, and taps reaching 90 samples read fewer
// than 60; the low cut at 900 Hz more than at 600 or 1,100 Hz, and on a
// 500-3,500 Hz line at 11 dB three times the starts of none.
constexpr double kSteepCutHz = 3800;
constexpr double kSteepLowCutHz = 900;
constexpr double kSteepReachSeconds = 60.0 / SAMPLE_RATE;
// As with the sums: whatever rate a header gives, the taps stay this few.
constexpr std::size_t kMaxSteepReach = 256;
// Below this share of the rate the cut leaves a band to take.
constexpr double kSteepMaxShare = 0.4;

// The taps from the centre out: the difference of two sincs, a band-pass,
// under a Blackman window, and a lead pulse's frequency passed whole.
std::vector<float> steep_taps(std::uint32_t rate) {
  const auto reach = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::lround(rate * kSteepReachSeconds)), 1, kMaxSteepReach);
  const double pi = std::acos(-1.0);
  std::vector<double> taps;
  for (std::size_t k = 0; k <= reach; ++k) {
    // A low-pass to CUT_HZ: its tap K.
    const auto low_pass = [&](double cut_hz) {
      const double cut = 2 * cut_hz / rate, x = pi * cut * static_cast<double>(k);
      return k == 0 ? cut : cut * std::sin(x) / x;
    };
    const double a = pi * static_cast<double>(reach + 1 + k) / static_cast<double>(reach + 1);
    const double window = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a);
    taps.push_back((low_pass(kSteepCutHz) - low_pass(kSteepLowCutHz)) * window);
  }
  const double lead_hz = static_cast<double>(SAMPLE_RATE) / (2 * PRE_HALF);
  double gain = 0;
  for (std::size_t k = 0; k <= reach; ++k)
    gain += (k == 0 ? 1 : 2) * taps[k] * std::cos(2 * pi * lead_hz / rate * static_cast<double>(k));
  std::vector<float> out;
  for (double t : taps)
    out.push_back(static_cast<float>(t / gain));
  return out;
}

// The N outputs from X into Y: H[0] times X[I + R], plus H[K] times the two
// samples K either side of it, K from R down (R = H.size() - 1), each output
// summed in the same order wherever the recording was cut.
void steep(const float* x, std::size_t n, std::span<const float> h_in, float* y) {
  const std::size_t r = h_in.size() - 1;
  for (std::size_t i = 0; i < n; ++i)
    y[i] = h_in[r] * (x[i] + x[i + 2 * r]);
  for (std::size_t k = r - 1; k > 0; --k) {
    const float h = h_in[k];
    const float *before = x + r - k, *after = x + r + k;
    for (std::size_t i = 0; i < n; ++i)
      y[i] += h * (before[i] + after[i]);
  }
  for (std::size_t i = 0; i < n; ++i)
    y[i] += h_in[0] * x[i + r];
}

}  // namespace

bool LowPass::steeper_at(std::uint32_t rate) {
  return kSteepCutHz < kSteepMaxShare * rate;
}

LowPass::LowPass(std::uint32_t rate, Shape shape) {
  if (shape == Shape::kSteep && steeper_at(rate)) {
    steep_ = steep_taps(rate);
    reach_ = steep_.size() - 1;
  } else {
    width_ = width_at(rate);
    reach_ = width_ - 1;
  }
  restart();
}

std::span<const float> LowPass::push(std::span<const float> samples) {
  if (reach_ == 0) return samples;
  const std::size_t reach = 2 * reach_, kept = kept_.size();
  const std::size_t total = kept + samples.size();
  if (total <= reach) {
    kept_.insert(kept_.end(), samples.begin(), samples.end());
    return {};
  }
  // Output I is centred on sample I + REACH of the input kept followed
  // by SAMPLES: those that reach into the input kept are taken from a copy
  // of both, the rest where SAMPLES lie.
  const std::size_t n = total - reach, head = std::min(n, kept);
  const auto filter = [&](const float* in, std::size_t count, float* to) {
    if (!steep_.empty())
      steep(in, count, steep_, to);
    else if (width_ == kUsualWidth)
      triangle<kUsualWidth>(in, count, width_, box_, to);
    else
      triangle<0>(in, count, width_, box_, to);
  };
  if (out_.size() < n) out_.resize(n);
  joined_ = kept_;
  joined_.insert(joined_.end(), samples.begin(),
                 samples.begin() + static_cast<std::ptrdiff_t>(head + reach - kept));
  filter(joined_.data(), head, out_.data());
  if (n > head) filter(samples.data(), n - head, out_.data() + head);
  // Keep the input from the next output's first sample on.
  if (n >= kept) {
    kept_.assign(samples.begin() + static_cast<std::ptrdiff_t>(n - kept), samples.end());
  } else {
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
    kept_.insert(kept_.end(), samples.begin(), samples.end());
  }
  return {out_.data(), n};
}

std::span<const float> LowPass::finish() {
  const std::vector<float> silence(reach_, 0.0f);
  return push(silence);
}

void LowPass::push(std::span<const float> samples, std::vector<float>& out) {
  if (reach_ == 0) {
    out.assign(samples.begin(), samples.end());
    return;
  }
  out_.swap(out);
  const std::size_t n = push(samples).size();
  out_.swap(out);
  out.resize(n);
}

void LowPass::finish(std::vector<float>& out) {
  const std::vector<float> silence(reach_, 0.0f);
  push(silence, out);
}

}  // namespace tapescan
