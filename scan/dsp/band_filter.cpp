#include "scan/dsp/band_filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace tapescan {

namespace {

// The local mean's first triangle has this half-width in seconds: its
// response has its first zero at 1 / HALF_WIDTH (1,378 Hz), so it holds
// almost nothing of the pulses above it and follows hum at 150 Hz to within
// 4 %; the second pass takes that to 1.2 %.
constexpr double kMeanHalfWidthSeconds = 0.000726;
// Blocks to a half-width: the mean is taken once per block, and linearly in
// between, which is plenty for what lies below 600 Hz.
constexpr double kBlocksPerHalfWidth = 4;

// Blocks up to this many times as loud as the quietest around a boundary
// count fully in its mean, louder ones the less the louder they are: next to
// a dropout's edge the loud side would swamp the quiet one.
constexpr float kLevelSpread = 4;
// Blocks a run of the filter takes at most: a read's worth at 44.1 kHz.
constexpr std::size_t kRunBlocks = 8192;

// A level no block is quieter than: digital silence.
constexpr float kMinLevel = 1e-6f;

// The bits of |V|, which order as its magnitude does: std::bit_cast is
// missing from the page's libc++.
std::uint32_t magnitude_bits(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits & 0x7FFFFFFFu;
}

#if defined(__SSE2__)
// The larger of each pair of lanes, as signed integers: SSE2 has no such
// instruction.
__m128i larger(__m128i a, __m128i b) {
  const __m128i greater = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(greater, a), _mm_andnot_si128(greater, b));
}
#endif

#if defined(__SSE2__)
// Blocks ahead of the sums that their samples are fetched.
constexpr std::size_t kPrefetchBlocks = 64;
#endif

// The sums of BLOCKS blocks of BLOCK samples from X into S, and their
// largest and smallest samples into TOPS and BOTTOMS: one pass over the
// input. Four sums a block: independent additions, and no reordering of a
// floating-point sum the compiler would have to refuse. Part J takes the
// samples at J, J + 4, ..., the first also the rest past the last four;
// then the parts pairwise.
template <std::size_t FIXED>
void sums_of(const float* x, std::size_t block_in, std::size_t blocks, float* s, float* tops,
             float* bottoms) {
  const std::size_t block = FIXED != 0 ? FIXED : block_in;
  const std::size_t quads = block / 4 * 4;
  // A block's extremes one sample at a time, where no vector holds them.
  const auto extremes = [&](std::size_t k) {
    const float* p = x + k * block;
    float top = p[0], bottom = p[0];
    for (std::size_t i = 1; i < block; ++i) {
      top = std::max(top, p[i]);
      bottom = std::min(bottom, p[i]);
    }
    tops[k] = top;
    bottoms[k] = bottom;
  };
  std::size_t k = 0;
#if defined(__SSE2__)
  // Four blocks at a time, their parts turned from rows into columns so
  // that one vector holds the four sums; and so the extremes, where the
  // blocks are whole vectors.
  struct Parts {
    __m128 sum, top, bottom;
  };
  const auto parts = [&](std::size_t at) {
    const float* p = x + at * block;
    // The extremes start from the first four samples, where a block has them.
    const __m128 first = quads > 0 ? _mm_loadu_ps(p) : _mm_setzero_ps();
    Parts r{_mm_setzero_ps(), first, first};
    for (std::size_t i = 0; i < quads; i += 4) {
      const __m128 v = _mm_loadu_ps(p + i);
      r.sum = _mm_add_ps(r.sum, v);
      r.top = _mm_max_ps(r.top, v);
      r.bottom = _mm_min_ps(r.bottom, v);
    }
    return r;
  };
  for (; k + 4 <= blocks; k += 4) {
    // The first pass over samples that another thread's core has just
    // written: asked for 2 KB ahead, they come while these are summed (the
    // filter 13 % faster).
    if (k + kPrefetchBlocks < blocks) {
      const float* ahead = x + (k + kPrefetchBlocks) * block;
      _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(ahead + 16), _MM_HINT_T0);
    }
    Parts a = parts(k), b = parts(k + 1), c = parts(k + 2), d = parts(k + 3);
    _MM_TRANSPOSE4_PS(a.sum, b.sum, c.sum, d.sum);
    for (std::size_t i = quads; i < block; ++i) {
      const float* p = x + k * block + i;
      a.sum = _mm_add_ps(a.sum, _mm_setr_ps(p[0], p[block], p[2 * block], p[3 * block]));
    }
    _mm_storeu_ps(s + k, _mm_add_ps(_mm_add_ps(a.sum, b.sum), _mm_add_ps(c.sum, d.sum)));
    if (quads == block) {
      _MM_TRANSPOSE4_PS(a.top, b.top, c.top, d.top);
      _MM_TRANSPOSE4_PS(a.bottom, b.bottom, c.bottom, d.bottom);
      _mm_storeu_ps(tops + k, _mm_max_ps(_mm_max_ps(a.top, b.top), _mm_max_ps(c.top, d.top)));
      _mm_storeu_ps(bottoms + k,
                    _mm_min_ps(_mm_min_ps(a.bottom, b.bottom), _mm_min_ps(c.bottom, d.bottom)));
    } else {
      for (std::size_t j = k; j < k + 4; ++j)
        extremes(j);
    }
  }
#endif
  for (; k < blocks; ++k) {
    const float* p = x + k * block;
    std::array<float, 4> part{};
    for (std::size_t i = 0; i < quads; i += 4) {
      part[0] += p[i];
      part[1] += p[i + 1];
      part[2] += p[i + 2];
      part[3] += p[i + 3];
    }
    for (std::size_t i = quads; i < block; ++i)
      part[0] += p[i];
    s[k] = (part[0] + part[1]) + (part[2] + part[3]);
    extremes(k);
  }
}

// BLOCKS blocks of BLOCK samples from X into Y, each sample less the local
// mean, followed linearly (RAMP) from the knot at the block's start to that
// at its end; and each block's peak, as the largest magnitude's bits: an
// integer maximum, where a floating-point one may not be reordered.
template <std::size_t FIXED>
void filter_of(const float* x, std::size_t block_in, std::size_t blocks, const float* knots,
               const float* ramp, float* y, float* peaks) {
  const std::size_t block = FIXED != 0 ? FIXED : block_in;
  std::size_t k = 0;
#if defined(__SSE2__)
  const std::size_t quads = block / 4 * 4;
  // Four blocks at a time: each block's largest magnitudes in a vector,
  // turned from rows into columns so that one vector holds the four peaks.
  const __m128i magnitude = _mm_set1_epi32(0x7FFFFFFF);
  const auto largest = [&](std::size_t at) {
    const float start = knots[at], rise = knots[at + 1] - knots[at];
    const __m128 start4 = _mm_set1_ps(start), rise4 = _mm_set1_ps(rise);
    const float* xk = x + at * block;
    float* yk = y + at * block;
    __m128i top = _mm_setzero_si128();
    for (std::size_t i = 0; i < quads; i += 4) {
      const __m128 out = _mm_sub_ps(_mm_loadu_ps(xk + i),
                                    _mm_add_ps(start4, _mm_mul_ps(rise4, _mm_loadu_ps(ramp + i))));
      _mm_storeu_ps(yk + i, out);
      top = larger(top, _mm_and_si128(_mm_castps_si128(out), magnitude));
    }
    std::uint32_t rest = 0;
    for (std::size_t i = quads; i < block; ++i) {
      yk[i] = xk[i] - (start + rise * ramp[i]);
      rest = std::max(rest, magnitude_bits(yk[i]));
    }
    return _mm_castsi128_ps(larger(top, _mm_set1_epi32(static_cast<std::int32_t>(rest))));
  };
  for (; k + 4 <= blocks; k += 4) {
    __m128 top0 = largest(k), top1 = largest(k + 1), top2 = largest(k + 2), top3 = largest(k + 3);
    _MM_TRANSPOSE4_PS(top0, top1, top2, top3);
    const __m128i peak4 = larger(larger(_mm_castps_si128(top0), _mm_castps_si128(top1)),
                                 larger(_mm_castps_si128(top2), _mm_castps_si128(top3)));
    _mm_storeu_ps(peaks + k, _mm_castsi128_ps(peak4));
  }
#endif
  for (; k < blocks; ++k) {
    const float start = knots[k], rise = knots[k + 1] - knots[k];
    const float* xk = x + k * block;
    float* yk = y + k * block;
    std::uint32_t top = 0;
    for (std::size_t i = 0; i < block; ++i) {
      yk[i] = xk[i] - (start + rise * ramp[i]);
      top = std::max(top, magnitude_bits(yk[i]));
    }
    std::memcpy(&peaks[k], &top, sizeof top);
  }
}

// The level of each of N blocks: how far its extremes TOPS and BOTTOMS lie
// from the mean at its middle, halfway between the MEANS at its boundaries.
void levels(const float* means, const float* tops, const float* bottoms, std::size_t n,
            float* levels_out) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128 half = _mm_set1_ps(0.5f), least = _mm_set1_ps(kMinLevel);
  for (; k + 4 <= n; k += 4) {
    const __m128 centre =
        _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(means + k), _mm_loadu_ps(means + k + 1)), half);
    const __m128 above = _mm_sub_ps(_mm_loadu_ps(tops + k), centre),
                 below = _mm_sub_ps(centre, _mm_loadu_ps(bottoms + k));
    _mm_storeu_ps(levels_out + k, _mm_max_ps(_mm_max_ps(above, below), least));
  }
#endif
  for (; k < n; ++k) {
    const float centre = (means[k] + means[k + 1]) * 0.5f;
    levels_out[k] = std::max(std::max(tops[k] - centre, centre - bottoms[k]), kMinLevel);
  }
}

// MEANS[K] = the sum of WEIGHTS[J] * S[K + J] over the TAPS, in that
// order, for the first N boundaries. Four boundaries a vector, each
// summed in the same order as alone.
void plain_means(const float* s, const float* weights, std::size_t taps, std::size_t n,
                 float* means) {
  std::size_t k = 0;
#if defined(__SSE2__)
  for (; k + 4 <= n; k += 4) {
    __m128 sum = _mm_setzero_ps();
    for (std::size_t j = 0; j < taps; ++j)
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(weights[j]), _mm_loadu_ps(s + k + j)));
    _mm_storeu_ps(means + k, sum);
  }
#endif
  for (; k < n; ++k) {
    float sum = 0;
    for (std::size_t j = 0; j < taps; ++j)
      sum += weights[j] * s[k + j];
    means[k] = sum;
  }
}

// LOW[K] = min(LOW[K], LOW[K + SPAN]) and HIGH[K] = max(HIGH[K], HIGH[K +
// SPAN]) for the first N values, in place: each value is read before it is
// written over.
void widen(float* low, float* high, std::size_t span, std::size_t n) {
  std::size_t k = 0;
#if defined(__SSE2__)
  for (; k + 4 <= n; k += 4) {
    _mm_storeu_ps(low + k, _mm_min_ps(_mm_loadu_ps(low + k), _mm_loadu_ps(low + k + span)));
    _mm_storeu_ps(high + k, _mm_max_ps(_mm_loadu_ps(high + k), _mm_loadu_ps(high + k + span)));
  }
#endif
  for (; k < n; ++k) {
    low[k] = std::min(low[k], low[k + span]);
    high[k] = std::max(high[k], high[k + span]);
  }
}

// The block of a recording at 44.1 kHz, its loops unrolled: one with a
// trip count known only at run time costs more than the block's sums.
constexpr std::size_t kUsualBlock = 8;

void sums(const float* x, std::size_t block, std::size_t blocks, float* s, float* tops,
          float* bottoms) {
  if (block == kUsualBlock)
    sums_of<kUsualBlock>(x, block, blocks, s, tops, bottoms);
  else
    sums_of<0>(x, block, blocks, s, tops, bottoms);
}

void filter(const float* x, std::size_t block, std::size_t blocks, const float* knots,
            const float* ramp, float* y, float* peaks) {
  if (block == kUsualBlock)
    filter_of<kUsualBlock>(x, block, blocks, knots, ramp, y, peaks);
  else
    filter_of<0>(x, block, blocks, knots, ramp, y, peaks);
}

// A triangle REACH blocks of BLOCK samples either side of a boundary, its
// weights from the first block to the last, their sum a sample's share.
std::vector<float> triangle_weights(std::int64_t reach, std::size_t block) {
  float weight = 0;
  for (std::int64_t j = 0; j < reach; ++j)
    weight += 2 * static_cast<float>(reach - j);
  std::vector<float> weights;
  for (std::int64_t j = -reach; j < reach; ++j) {
    const auto w = static_cast<float>(j < 0 ? reach + 1 + j : reach - j);
    weights.push_back(w / (weight * static_cast<float>(block)));
  }
  return weights;
}

}  // namespace

std::size_t BandFilter::block_at(std::uint32_t rate) {
  return std::max<std::size_t>(
      1, static_cast<std::size_t>(std::lround(rate * kMeanHalfWidthSeconds / kBlocksPerHalfWidth)));
}

BandFilter::BandFilter(std::uint32_t rate, LowPass::Shape low_pass)
    : low_pass_(rate, low_pass), block_(block_at(rate)) {
  const double width = rate * kMeanHalfWidthSeconds;
  reach_ = std::max<std::int64_t>(1, std::lround(width / static_cast<double>(block_)));
  weights_ = triangle_weights(reach_, block_);
  wide_weights_ = triangle_weights(wide_reach(), block_);
  // A boundary's mean is centred between the last sample of one block and
  // the first of the next, and the ramp follows it there: half a sample
  // late, it would leave 1 % of hum at 150 Hz, more than the passes miss.
  for (std::size_t i = 0; i < block_; ++i)
    ramp_.push_back((static_cast<float>(i) + 0.5f) / static_cast<float>(block_));
  restart();
}

void BandFilter::restart() {
  low_pass_.restart();
  for (Store* store : {&in_, &sums_, &tops_, &bottoms_, &out_, &peaks_})
    store->truncate(0);
  in_base_ = next_block_ = total_ = out_base_ = 0;
  // Silence before the recording: the blocks before the first.
  const auto before = static_cast<std::size_t>(around());
  std::fill_n(sums_.extend(before), before, 0.0f);
  std::fill_n(tops_.extend(before), before, 0.0f);
  std::fill_n(bottoms_.extend(before), before, 0.0f);
  sums_base_ = -around();
}

float* BandFilter::Store::extend(std::size_t n) {
  if (size_ + n > data_.size()) data_.resize(std::max(size_ + n, 2 * data_.size()));
  float* p = data_.data() + size_;
  size_ += n;
  return p;
}

void BandFilter::Store::drop_front(std::size_t n) {
  std::copy(data_.begin() + static_cast<std::ptrdiff_t>(n),
            data_.begin() + static_cast<std::ptrdiff_t>(size_), data_.begin());
  size_ -= n;
}

void BandFilter::push(std::span<const float> samples) {
  push_low_passed(low_pass_.push(samples));
}

void BandFilter::push_low_passed(std::span<const float> samples) {
  // The input kept is filled up to a block's end; the whole blocks after
  // it are read where they lie, and only what is left of them kept.
  const auto b = static_cast<std::int64_t>(block_);
  const auto fill = std::min(samples.size(), static_cast<std::size_t>((b - total_ % b) % b));
  std::copy_n(samples.begin(), fill, in_.extend(fill));
  total_ += static_cast<std::int64_t>(samples.size());
  // A run's sums and scratch hold a value for each of its blocks, and at
  // 8 kHz a block is one sample: a long push goes through in pieces, the
  // same samples coming out.
  std::span<const float> more = samples.subspan(fill);
  const std::size_t piece = kRunBlocks * block_;
  for (; more.size() > piece; more = more.subspan(piece))
    run(more.first(piece));
  run(more);
}

void BandFilter::finish() {
  finish_low_passed(low_pass_.finish());
}

void BandFilter::finish_low_passed(std::span<const float> rest) {
  push_low_passed(rest);
  const auto b = static_cast<std::int64_t>(block_);
  const std::int64_t blocks = (total_ + b - 1) / b;
  // Enough silence to complete every block the recording's samples need.
  const auto need = static_cast<std::size_t>((blocks + around()) * b - in_base_);
  if (need > in_.size()) {
    const std::size_t more = need - in_.size();
    std::fill_n(in_.extend(more), more, 0.0f);
  }
  run({}, blocks);
  // The padding's own samples are no part of the recording.
  out_.truncate(static_cast<std::size_t>(std::max<std::int64_t>(total_ - out_base_, 0)));
}

void BandFilter::Store::swap(std::vector<float>& v, std::size_t from) {
  data_.swap(v);
  v.resize(size_);
  size_ = 0;
  const std::size_t kept = v.size() - std::min(from, v.size());
  std::copy(v.end() - static_cast<std::ptrdiff_t>(kept), v.end(), extend(kept));
}

std::int64_t BandFilter::take(std::vector<float>& output, std::vector<float>& peaks,
                              std::int64_t keep_from) {
  const std::int64_t base = out_base_;
  const auto keep = static_cast<std::size_t>(
      std::clamp<std::int64_t>(keep_from - base, 0, static_cast<std::int64_t>(out_.size())));
  out_.swap(output, keep);
  peaks_.swap(peaks, keep / block_);
  out_base_ += static_cast<std::int64_t>(keep);
  return base;
}

void BandFilter::release(std::int64_t from) {
  if (from <= out_base_) return;
  const auto drop = static_cast<std::size_t>(from - out_base_);
  out_.drop_front(drop);
  peaks_.drop_front(drop / block_);
  out_base_ = from;
}

void BandFilter::mean_pass(const std::vector<float>& weights, const float* sums,
                           const float* levels_from, std::size_t n, float* means) {
  const std::size_t taps = weights.size();
  plain_means(sums, weights.data(), taps, n, means);
  // The quietest and loudest block around each boundary: of runs of
  // blocks doubling in length, then of two runs overlapping to the taps'.
  quietest_.assign(levels_from, levels_from + n + taps - 1);
  loudest_ = quietest_;
  std::size_t run = 1;
  for (; 2 * run <= taps; run *= 2)
    widen(quietest_.data(), loudest_.data(), run, quietest_.size() - run);
  if (run < taps) widen(quietest_.data(), loudest_.data(), taps - run, n);
  // Where the levels around a boundary are alike, as nearly everywhere,
  // its mean is the plain one.
  for (std::size_t k = 0; k < n; ++k) {
    const float quiet = kLevelSpread * quietest_[k];
    if (!(loudest_[k] > quiet)) continue;
    float sum = 0, total = 0;
    for (std::size_t j = 0; j < taps; ++j) {
      const float weight = weights[j] * std::min(1.0f, quiet / levels_from[k + j]);
      sum += weight * sums[k + j];
      total += weight;
    }
    means[k] = sum / (total * static_cast<float>(block_));
  }
}

// The input kept, then MORE from the block after it on: the block sums, and
// the blocks filtered up to up_to_block, or as far as the sums reach.
void BandFilter::run(std::span<const float> more, std::int64_t up_to_block) {
  const auto b = static_cast<std::int64_t>(block_);
  const std::int64_t kept_blocks = static_cast<std::int64_t>(in_.size()) / b;
  // MORE's first sample, after the input kept: at a block's start when
  // there is MORE.
  const std::int64_t more_start = in_base_ + static_cast<std::int64_t>(in_.size());
  const std::int64_t more_block = in_base_ / b + kept_blocks;
  const std::int64_t more_blocks = static_cast<std::int64_t>(more.size()) / b;
  // The sums not yet taken: of the input kept, then of MORE.
  const std::int64_t summed = sums_base_ + static_cast<std::int64_t>(sums_.size());
  if (summed < more_block) {
    const auto n = static_cast<std::size_t>(more_block - summed);
    sums(in_.data() + (summed * b - in_base_), block_, n, sums_.extend(n), tops_.extend(n),
         bottoms_.extend(n));
  }
  if (more_blocks > 0) {
    const auto n = static_cast<std::size_t>(more_blocks);
    sums(more.data(), block_, n, sums_.extend(n), tops_.extend(n), bottoms_.extend(n));
  }
  // Block K needs the mean at both its boundaries, and the mean at boundary
  // K + 1 the sums up to AROUND blocks further (see around()).
  const std::int64_t up_to =
      std::min(up_to_block, sums_base_ + static_cast<std::int64_t>(sums_.size()) - around());
  if (up_to > next_block_) {
    const auto blocks = static_cast<std::size_t>(up_to - next_block_);
    // The local mean at each boundary from next_block_'s to up_to's: the
    // blocks REACH either side, weighted down towards the edges, and down
    // by their loudness where it differs widely; then the same of what that
    // mean left, over a triangle three times as wide, added to it. Of a slow
    // wave each pass leaves what its triangle misses, so the two leave the
    // product: 1.2 % of hum at 150 Hz, where the first alone leaves 4 %.
    const auto r = static_cast<std::size_t>(reach_);
    const std::size_t wide = wide_weights_.size() / 2;
    // The sums from block next_block_ - AROUND on.
    const auto around_blocks = static_cast<std::size_t>(around());
    const std::size_t first = static_cast<std::size_t>(next_block_ - around() - sums_base_);
    const float* s = sums_.data() + first;
    const float* tops = tops_.data() + first;
    const float* bottoms = bottoms_.data() + first;
    // The plain mean at the boundaries from next_block_ - AROUND + REACH on.
    plain_.resize(blocks + 2 * (around_blocks - r) + 1);
    plain_means(s, weights_.data(), weights_.size(), plain_.size(), plain_.data());
    // Each block's level about that mean, from the same boundary on.
    levels_.resize(plain_.size() - 1);
    levels(plain_.data(), tops + r, bottoms + r, levels_.size(), levels_.data());
    // The first pass, at the boundaries from next_block_ - WIDE on.
    passed_.resize(blocks + 2 * wide + 1);
    mean_pass(weights_, s + r, levels_.data(), passed_.size(), passed_.data());
    // What it left of each block's sum, from next_block_ - WIDE on.
    left_.resize(blocks + 2 * wide);
    const float half_block = 0.5f * static_cast<float>(block_);
    for (std::size_t i = 0; i < left_.size(); ++i)
      left_[i] = s[around_blocks - wide + i] - half_block * (passed_[i] + passed_[i + 1]);
    // The second pass, added to the first.
    knots_.resize(blocks + 1);
    mean_pass(wide_weights_, left_.data(), levels_.data() + r, knots_.size(), knots_.data());
    for (std::size_t k = 0; k <= blocks; ++k)
      knots_[k] += passed_[k + wide];
    float* y = out_.extend(blocks * block_);
    float* peaks = peaks_.extend(blocks);
    const auto from_kept = static_cast<std::size_t>(std::min(up_to, more_block) - next_block_);
    filter(in_.data(), block_, from_kept, knots_.data(), ramp_.data(), y, peaks);
    filter(more.data(), block_, blocks - from_kept, knots_.data() + from_kept, ramp_.data(),
           y + from_kept * block_, peaks + from_kept);
    next_block_ = up_to;
  }
  // Keep the input from the first block not yet filtered, and the sums and
  // extremes the next knots need.
  const std::int64_t keep_from = next_block_ * b, more_from = more_start;
  if (keep_from < more_from) {
    in_.drop_front(static_cast<std::size_t>(keep_from - in_base_));
    std::copy(more.begin(), more.end(), in_.extend(more.size()));
  } else {
    in_.truncate(0);
    const std::span<const float> left =
        more.subspan(static_cast<std::size_t>(keep_from - more_from));
    std::copy(left.begin(), left.end(), in_.extend(left.size()));
  }
  in_base_ = keep_from;
  const std::int64_t keep_sums = next_block_ - around();
  sums_.drop_front(static_cast<std::size_t>(keep_sums - sums_base_));
  tops_.drop_front(static_cast<std::size_t>(keep_sums - sums_base_));
  bottoms_.drop_front(static_cast<std::size_t>(keep_sums - sums_base_));
  sums_base_ = keep_sums;
}

}  // namespace tapescan
