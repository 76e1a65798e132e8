#include "scan/band_filter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "scan/lanes.h"

namespace {

// The local mean is a triangle of this half-width in seconds: its response
// has its first zero at 1 / HALF_WIDTH (1,378 Hz), so it holds almost nothing
// of the pulses above it and follows hum at 150 Hz to within 4 %.
constexpr double MEAN_HALF_WIDTH_SECONDS = 0.000726;
// Blocks to a half-width: the mean is taken once per block, and linearly in
// between, which is plenty for what lies below 600 Hz.
constexpr double BLOCKS_PER_HALF_WIDTH = 4;

}  // namespace

BandFilter::BandFilter(std::uint32_t RATE) {
  const double width = RATE * MEAN_HALF_WIDTH_SECONDS;
  block_ = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::lround(width / BLOCKS_PER_HALF_WIDTH)));
  reach_ = std::max<std::int64_t>(1, std::lround(width / static_cast<double>(block_)));
  float weight = 0;
  for (std::int64_t j = 0; j < reach_; ++j)
    weight += 2 * static_cast<float>(reach_ - j);
  for (std::int64_t j = -reach_; j < reach_; ++j) {
    const auto w = static_cast<float>(j < 0 ? reach_ + 1 + j : reach_ - j);
    weights_.push_back(w / (weight * static_cast<float>(block_)));
  }
  for (std::size_t i = 0; i < block_; ++i)
    ramp_.push_back(static_cast<float>(i) / static_cast<float>(block_));
  // Silence before the recording: the blocks before the first.
  std::fill_n(sums_.EXTEND(static_cast<std::size_t>(reach_)), reach_, 0.0f);
  sums_base_ = -reach_;
}

float* BandFilter::Store::EXTEND(std::size_t N) {
  if (size_ + N > data_.size()) data_.resize(std::max(size_ + N, 2 * data_.size()));
  float* p = data_.data() + size_;
  size_ += N;
  return p;
}

void BandFilter::Store::DROP_FRONT(std::size_t N) {
  std::copy(data_.begin() + static_cast<std::ptrdiff_t>(N),
            data_.begin() + static_cast<std::ptrdiff_t>(size_), data_.begin());
  size_ -= N;
}

void BandFilter::PUSH(std::span<const float> SAMPLES) {
  std::copy(SAMPLES.begin(), SAMPLES.end(), in_.EXTEND(SAMPLES.size()));
  total_ += static_cast<std::int64_t>(SAMPLES.size());
  SUM_BLOCKS();
  // Block K needs the mean at both its boundaries, and the mean at boundary
  // K + 1 the blocks up to K + REACH.
  OUTPUT_TO(sums_base_ + static_cast<std::int64_t>(sums_.SIZE()) - reach_);
}

void BandFilter::FINISH() {
  const auto b = static_cast<std::int64_t>(block_);
  const std::int64_t blocks = (total_ + b - 1) / b;
  // Enough silence to complete every block the recording's samples need.
  const auto need = static_cast<std::size_t>((blocks + reach_) * b - in_base_);
  if (need > in_.SIZE()) {
    const std::size_t more = need - in_.SIZE();
    std::fill_n(in_.EXTEND(more), more, 0.0f);
  }
  SUM_BLOCKS();
  OUTPUT_TO(blocks);
  // The padding's own samples are no part of the recording.
  out_.TRUNCATE(static_cast<std::size_t>(std::max<std::int64_t>(total_ - out_base_, 0)));
}

void BandFilter::RELEASE(std::int64_t FROM) {
  if (FROM <= out_base_) return;
  const auto drop = static_cast<std::size_t>(FROM - out_base_);
  out_.DROP_FRONT(drop);
  peaks_.DROP_FRONT(drop / block_);
  out_base_ = FROM;
}

void BandFilter::SUM_BLOCKS() {
  const std::size_t whole = in_.SIZE() / block_;
  const std::size_t done =
      static_cast<std::size_t>(sums_base_ + static_cast<std::int64_t>(sums_.SIZE()) -
                               in_base_ / static_cast<std::int64_t>(block_));
  if (whole <= done) return;
  float* s = sums_.EXTEND(whole - done);
  const float* x = in_.DATA();
  for (std::size_t k = done; k < whole; ++k) {
    // Four sums a block: independent additions, and no reordering of a
    // floating-point sum the compiler would have to refuse.
    const float* p = x + k * block_;
    std::size_t i = 0;
#if defined(__cpp_lib_experimental_parallel_simd)
    lanes::Floats lane{};
    for (; i + 4 <= block_; i += 4)
      lane += lanes::Floats(p + i, lanes::ANY_ALIGNMENT);
    std::array<float, 4> part = {lane[0], lane[1], lane[2], lane[3]};
#else
    std::array<float, 4> part{};
    for (; i + 4 <= block_; i += 4) {
      part[0] += p[i];
      part[1] += p[i + 1];
      part[2] += p[i + 2];
      part[3] += p[i + 3];
    }
#endif
    for (; i < block_; ++i)
      part[0] += p[i];
    *s++ = (part[0] + part[1]) + (part[2] + part[3]);
  }
}

// Blocks from next_block_ to short of UP_TO_BLOCK, filtered onto the output.
void BandFilter::OUTPUT_TO(std::int64_t UP_TO_BLOCK) {
  if (UP_TO_BLOCK <= next_block_) return;
  const auto b = static_cast<std::int64_t>(block_);
  const auto blocks = static_cast<std::size_t>(UP_TO_BLOCK - next_block_);
  // The local mean at each boundary from next_block_'s to UP_TO_BLOCK's:
  // the blocks REACH either side, weighted down towards the edges. A tap at
  // a time over all boundaries, for the compiler to vectorise.
  knots_.assign(blocks + 1, 0.0f);
  const float* s = sums_.DATA() + (next_block_ - reach_ - sums_base_);
  for (std::size_t j = 0; j < weights_.size(); ++j) {
    const float w = weights_[j];
    for (std::size_t k = 0; k <= blocks; ++k)
      knots_[k] += w * s[k + j];
  }
  // Each sample less the local mean, followed linearly across its block;
  // and the block's peak, as the largest magnitude's bits: an integer
  // maximum, where a floating-point one may not be reordered.
  float* y = out_.EXTEND(blocks * block_);
  float* peaks = peaks_.EXTEND(blocks);
  const float* x = in_.DATA() + (next_block_ * b - in_base_);
  // In locals: the vector stores may alias anything, members included.
  const std::size_t block = block_;
  const float *knots = knots_.data(), *ramp = ramp_.data();
  for (std::size_t k = 0; k < blocks; ++k) {
    const float start = knots[k], rise = knots[k + 1] - knots[k];
    const float* xk = x + k * block;
    float* yk = y + k * block;
    std::uint32_t top = 0;
    std::size_t i = 0;
#if defined(__cpp_lib_experimental_parallel_simd)
    // The magnitudes' bits are below 2^31: as signed integers they order alike.
    lanes::Ints tops = 0;
    for (; i + 4 <= block; i += 4) {
      const lanes::Floats y_lane = lanes::Floats(xk + i, lanes::ANY_ALIGNMENT) -
                                   (start + rise * lanes::Floats(ramp + i, lanes::ANY_ALIGNMENT));
      y_lane.copy_to(yk + i, lanes::ANY_ALIGNMENT);
      tops = lanes::stdx::max(tops, std::bit_cast<lanes::Ints>(y_lane) & 0x7FFFFFFF);
    }
    if (i > 0) top = static_cast<std::uint32_t>(lanes::stdx::hmax(tops));
#endif
    for (; i < block; ++i) {
      yk[i] = xk[i] - (start + rise * ramp[i]);
      top = std::max(top, std::bit_cast<std::uint32_t>(yk[i]) & 0x7FFFFFFFu);
    }
    peaks[k] = std::bit_cast<float>(top);
  }
  next_block_ = UP_TO_BLOCK;
  // Keep the blocks not yet filtered and the sums the next knots need.
  const std::int64_t keep_from = next_block_ * b;
  in_.DROP_FRONT(static_cast<std::size_t>(keep_from - in_base_));
  in_base_ = keep_from;
  const std::int64_t keep_sums = next_block_ - reach_;
  sums_.DROP_FRONT(static_cast<std::size_t>(keep_sums - sums_base_));
  sums_base_ = keep_sums;
}
