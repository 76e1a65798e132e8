#include "scan/dsp/band_filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace {

// The local mean is a triangle of this half-width in seconds: its response
// has its first zero at 1 / HALF_WIDTH (1,378 Hz), so it holds almost nothing
// of the pulses above it and follows hum at 150 Hz to within 4 %.
constexpr double MEAN_HALF_WIDTH_SECONDS = 0.000726;
// Blocks to a half-width: the mean is taken once per block, and linearly in
// between, which is plenty for what lies below 600 Hz.
constexpr double BLOCKS_PER_HALF_WIDTH = 4;

// Blocks up to this many times as loud as the quietest around a boundary
// count fully in its mean, louder ones the less the louder they are: next to
// a dropout's edge the loud side would swamp the quiet one.
constexpr float LEVEL_SPREAD = 4;
// Blocks a run of the filter takes at most: a read's worth at 44.1 kHz.
constexpr std::size_t RUN_BLOCKS = 8192;

// A level no block is quieter than: digital silence.
constexpr float MIN_LEVEL = 1e-6f;

// The bits of |V|, which order as its magnitude does: std::bit_cast is
// missing from the page's libc++.
std::uint32_t MAGNITUDE_BITS(float V) {
  std::uint32_t bits;
  std::memcpy(&bits, &V, sizeof bits);
  return bits & 0x7FFFFFFFu;
}

#if defined(__SSE2__)
// The larger of each pair of lanes, as signed integers: SSE2 has no such
// instruction.
__m128i LARGER(__m128i A, __m128i B) {
  const __m128i greater = _mm_cmpgt_epi32(A, B);
  return _mm_or_si128(_mm_and_si128(greater, A), _mm_andnot_si128(greater, B));
}
#endif

#if defined(__SSE2__)
// Blocks ahead of the sums that their samples are fetched.
constexpr std::size_t PREFETCH_BLOCKS = 64;
#endif

// The sums of BLOCKS blocks of BLOCK samples from X into S, and their
// largest and smallest samples into TOPS and BOTTOMS: one pass over the
// input. Four sums a block: independent additions, and no reordering of a
// floating-point sum the compiler would have to refuse. Part J takes the
// samples at J, J + 4, ..., the first also the rest past the last four;
// then the parts pairwise.
template <std::size_t FIXED>
void SUMS_OF(const float* X, std::size_t BLOCK, std::size_t BLOCKS, float* S, float* TOPS,
             float* BOTTOMS) {
  const std::size_t block = FIXED != 0 ? FIXED : BLOCK;
  const std::size_t quads = block / 4 * 4;
  // A block's extremes one sample at a time, where no vector holds them.
  const auto extremes = [&](std::size_t K) {
    const float* p = X + K * block;
    float top = p[0], bottom = p[0];
    for (std::size_t i = 1; i < block; ++i) {
      top = std::max(top, p[i]);
      bottom = std::min(bottom, p[i]);
    }
    TOPS[K] = top;
    BOTTOMS[K] = bottom;
  };
  std::size_t k = 0;
#if defined(__SSE2__)
  // Four blocks at a time, their parts turned from rows into columns so
  // that one vector holds the four sums; and so the extremes, where the
  // blocks are whole vectors.
  struct Parts {
    __m128 SUM, TOP, BOTTOM;
  };
  const auto parts = [&](std::size_t K) {
    const float* p = X + K * block;
    // The extremes start from the first four samples, where a block has them.
    const __m128 first = quads > 0 ? _mm_loadu_ps(p) : _mm_setzero_ps();
    Parts r{_mm_setzero_ps(), first, first};
    for (std::size_t i = 0; i < quads; i += 4) {
      const __m128 v = _mm_loadu_ps(p + i);
      r.SUM = _mm_add_ps(r.SUM, v);
      r.TOP = _mm_max_ps(r.TOP, v);
      r.BOTTOM = _mm_min_ps(r.BOTTOM, v);
    }
    return r;
  };
  for (; k + 4 <= BLOCKS; k += 4) {
    // The first pass over samples that another thread's core has just
    // written: asked for 2 KB ahead, they come while these are summed (the
    // filter 13 % faster).
    if (k + PREFETCH_BLOCKS < BLOCKS) {
      const float* ahead = X + (k + PREFETCH_BLOCKS) * block;
      _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(ahead + 16), _MM_HINT_T0);
    }
    Parts a = parts(k), b = parts(k + 1), c = parts(k + 2), d = parts(k + 3);
    _MM_TRANSPOSE4_PS(a.SUM, b.SUM, c.SUM, d.SUM);
    for (std::size_t i = quads; i < block; ++i) {
      const float* p = X + k * block + i;
      a.SUM = _mm_add_ps(a.SUM, _mm_setr_ps(p[0], p[block], p[2 * block], p[3 * block]));
    }
    _mm_storeu_ps(S + k, _mm_add_ps(_mm_add_ps(a.SUM, b.SUM), _mm_add_ps(c.SUM, d.SUM)));
    if (quads == block) {
      _MM_TRANSPOSE4_PS(a.TOP, b.TOP, c.TOP, d.TOP);
      _MM_TRANSPOSE4_PS(a.BOTTOM, b.BOTTOM, c.BOTTOM, d.BOTTOM);
      _mm_storeu_ps(TOPS + k, _mm_max_ps(_mm_max_ps(a.TOP, b.TOP), _mm_max_ps(c.TOP, d.TOP)));
      _mm_storeu_ps(BOTTOMS + k,
                    _mm_min_ps(_mm_min_ps(a.BOTTOM, b.BOTTOM), _mm_min_ps(c.BOTTOM, d.BOTTOM)));
    } else {
      for (std::size_t j = k; j < k + 4; ++j)
        extremes(j);
    }
  }
#endif
  for (; k < BLOCKS; ++k) {
    const float* p = X + k * block;
    std::array<float, 4> part{};
    for (std::size_t i = 0; i < quads; i += 4) {
      part[0] += p[i];
      part[1] += p[i + 1];
      part[2] += p[i + 2];
      part[3] += p[i + 3];
    }
    for (std::size_t i = quads; i < block; ++i)
      part[0] += p[i];
    S[k] = (part[0] + part[1]) + (part[2] + part[3]);
    extremes(k);
  }
}

// BLOCKS blocks of BLOCK samples from X into Y, each sample less the local
// mean, followed linearly (RAMP) from the knot at the block's start to that
// at its end; and each block's peak, as the largest magnitude's bits: an
// integer maximum, where a floating-point one may not be reordered.
template <std::size_t FIXED>
void FILTER_OF(const float* X, std::size_t BLOCK, std::size_t BLOCKS, const float* KNOTS,
               const float* RAMP, float* Y, float* PEAKS) {
  const std::size_t block = FIXED != 0 ? FIXED : BLOCK;
  std::size_t k = 0;
#if defined(__SSE2__)
  const std::size_t quads = block / 4 * 4;
  // Four blocks at a time: each block's largest magnitudes in a vector,
  // turned from rows into columns so that one vector holds the four peaks.
  const __m128i magnitude = _mm_set1_epi32(0x7FFFFFFF);
  const auto largest = [&](std::size_t K) {
    const float start = KNOTS[K], rise = KNOTS[K + 1] - KNOTS[K];
    const __m128 start4 = _mm_set1_ps(start), rise4 = _mm_set1_ps(rise);
    const float* xk = X + K * block;
    float* yk = Y + K * block;
    __m128i top = _mm_setzero_si128();
    for (std::size_t i = 0; i < quads; i += 4) {
      const __m128 out = _mm_sub_ps(_mm_loadu_ps(xk + i),
                                    _mm_add_ps(start4, _mm_mul_ps(rise4, _mm_loadu_ps(RAMP + i))));
      _mm_storeu_ps(yk + i, out);
      top = LARGER(top, _mm_and_si128(_mm_castps_si128(out), magnitude));
    }
    std::uint32_t rest = 0;
    for (std::size_t i = quads; i < block; ++i) {
      yk[i] = xk[i] - (start + rise * RAMP[i]);
      rest = std::max(rest, MAGNITUDE_BITS(yk[i]));
    }
    return _mm_castsi128_ps(LARGER(top, _mm_set1_epi32(static_cast<std::int32_t>(rest))));
  };
  for (; k + 4 <= BLOCKS; k += 4) {
    __m128 top0 = largest(k), top1 = largest(k + 1), top2 = largest(k + 2), top3 = largest(k + 3);
    _MM_TRANSPOSE4_PS(top0, top1, top2, top3);
    const __m128i peak4 = LARGER(LARGER(_mm_castps_si128(top0), _mm_castps_si128(top1)),
                                 LARGER(_mm_castps_si128(top2), _mm_castps_si128(top3)));
    _mm_storeu_ps(PEAKS + k, _mm_castsi128_ps(peak4));
  }
#endif
  for (; k < BLOCKS; ++k) {
    const float start = KNOTS[k], rise = KNOTS[k + 1] - KNOTS[k];
    const float* xk = X + k * block;
    float* yk = Y + k * block;
    std::uint32_t top = 0;
    for (std::size_t i = 0; i < block; ++i) {
      yk[i] = xk[i] - (start + rise * RAMP[i]);
      top = std::max(top, MAGNITUDE_BITS(yk[i]));
    }
    std::memcpy(&PEAKS[k], &top, sizeof top);
  }
}

// The level of each of N blocks: how far its extremes TOPS and BOTTOMS lie
// from the mean at its middle, halfway between the MEANS at its boundaries.
void LEVELS(const float* MEANS, const float* TOPS, const float* BOTTOMS, std::size_t N,
            float* LEVELS_OUT) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128 half = _mm_set1_ps(0.5f), least = _mm_set1_ps(MIN_LEVEL);
  for (; k + 4 <= N; k += 4) {
    const __m128 centre =
        _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(MEANS + k), _mm_loadu_ps(MEANS + k + 1)), half);
    const __m128 above = _mm_sub_ps(_mm_loadu_ps(TOPS + k), centre),
                 below = _mm_sub_ps(centre, _mm_loadu_ps(BOTTOMS + k));
    _mm_storeu_ps(LEVELS_OUT + k, _mm_max_ps(_mm_max_ps(above, below), least));
  }
#endif
  for (; k < N; ++k) {
    const float centre = (MEANS[k] + MEANS[k + 1]) * 0.5f;
    LEVELS_OUT[k] = std::max(std::max(TOPS[k] - centre, centre - BOTTOMS[k]), MIN_LEVEL);
  }
}

// MEANS[K] = the sum of WEIGHTS[J] * S[K + J] over the TAPS, in that
// order, for the first N boundaries. Four boundaries a vector, each
// summed in the same order as alone.
void PLAIN_MEANS(const float* S, const float* WEIGHTS, std::size_t TAPS, std::size_t N,
                 float* MEANS) {
  std::size_t k = 0;
#if defined(__SSE2__)
  for (; k + 4 <= N; k += 4) {
    __m128 sum = _mm_setzero_ps();
    for (std::size_t j = 0; j < TAPS; ++j)
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(WEIGHTS[j]), _mm_loadu_ps(S + k + j)));
    _mm_storeu_ps(MEANS + k, sum);
  }
#endif
  for (; k < N; ++k) {
    float sum = 0;
    for (std::size_t j = 0; j < TAPS; ++j)
      sum += WEIGHTS[j] * S[k + j];
    MEANS[k] = sum;
  }
}

// LOW[K] = min(LOW[K], LOW[K + SPAN]) and HIGH[K] = max(HIGH[K], HIGH[K +
// SPAN]) for the first N values, in place: each value is read before it is
// written over.
void WIDEN(float* LOW, float* HIGH, std::size_t SPAN, std::size_t N) {
  std::size_t k = 0;
#if defined(__SSE2__)
  for (; k + 4 <= N; k += 4) {
    _mm_storeu_ps(LOW + k, _mm_min_ps(_mm_loadu_ps(LOW + k), _mm_loadu_ps(LOW + k + SPAN)));
    _mm_storeu_ps(HIGH + k, _mm_max_ps(_mm_loadu_ps(HIGH + k), _mm_loadu_ps(HIGH + k + SPAN)));
  }
#endif
  for (; k < N; ++k) {
    LOW[k] = std::min(LOW[k], LOW[k + SPAN]);
    HIGH[k] = std::max(HIGH[k], HIGH[k + SPAN]);
  }
}

// The block of a recording at 44.1 kHz, its loops unrolled: one with a
// trip count known only at run time costs more than the block's sums.
constexpr std::size_t USUAL_BLOCK = 8;

void SUMS(const float* X, std::size_t BLOCK, std::size_t BLOCKS, float* S, float* TOPS,
          float* BOTTOMS) {
  if (BLOCK == USUAL_BLOCK)
    SUMS_OF<USUAL_BLOCK>(X, BLOCK, BLOCKS, S, TOPS, BOTTOMS);
  else
    SUMS_OF<0>(X, BLOCK, BLOCKS, S, TOPS, BOTTOMS);
}

void FILTER(const float* X, std::size_t BLOCK, std::size_t BLOCKS, const float* KNOTS,
            const float* RAMP, float* Y, float* PEAKS) {
  if (BLOCK == USUAL_BLOCK)
    FILTER_OF<USUAL_BLOCK>(X, BLOCK, BLOCKS, KNOTS, RAMP, Y, PEAKS);
  else
    FILTER_OF<0>(X, BLOCK, BLOCKS, KNOTS, RAMP, Y, PEAKS);
}

}  // namespace

std::size_t BandFilter::BLOCK_AT(std::uint32_t RATE) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(
                                      RATE * MEAN_HALF_WIDTH_SECONDS / BLOCKS_PER_HALF_WIDTH)));
}

BandFilter::BandFilter(std::uint32_t RATE, LowPass::Shape LOW_PASS)
    : low_pass_(RATE, LOW_PASS), block_(BLOCK_AT(RATE)) {
  const double width = RATE * MEAN_HALF_WIDTH_SECONDS;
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
  RESTART();
}

void BandFilter::RESTART() {
  low_pass_.RESTART();
  for (Store* store : {&in_, &sums_, &tops_, &bottoms_, &out_, &peaks_})
    store->TRUNCATE(0);
  in_base_ = next_block_ = total_ = out_base_ = 0;
  // Silence before the recording: the blocks before the first.
  const auto before = static_cast<std::size_t>(2 * reach_);
  std::fill_n(sums_.EXTEND(before), before, 0.0f);
  std::fill_n(tops_.EXTEND(before), before, 0.0f);
  std::fill_n(bottoms_.EXTEND(before), before, 0.0f);
  sums_base_ = -2 * reach_;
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
  PUSH_LOW_PASSED(low_pass_.PUSH(SAMPLES));
}

void BandFilter::PUSH_LOW_PASSED(std::span<const float> SAMPLES) {
  // The input kept is filled up to a block's end; the whole blocks after
  // it are read where they lie, and only what is left of them kept.
  const auto b = static_cast<std::int64_t>(block_);
  const auto fill = std::min(SAMPLES.size(), static_cast<std::size_t>((b - total_ % b) % b));
  std::copy_n(SAMPLES.begin(), fill, in_.EXTEND(fill));
  total_ += static_cast<std::int64_t>(SAMPLES.size());
  // A run's sums and scratch hold a value for each of its blocks, and at
  // 8 kHz a block is one sample: a long push goes through in pieces, the
  // same samples coming out.
  std::span<const float> more = SAMPLES.subspan(fill);
  const std::size_t piece = RUN_BLOCKS * block_;
  for (; more.size() > piece; more = more.subspan(piece))
    RUN(more.first(piece));
  RUN(more);
}

void BandFilter::FINISH() {
  FINISH_LOW_PASSED(low_pass_.FINISH());
}

void BandFilter::FINISH_LOW_PASSED(std::span<const float> REST) {
  PUSH_LOW_PASSED(REST);
  const auto b = static_cast<std::int64_t>(block_);
  const std::int64_t blocks = (total_ + b - 1) / b;
  // Enough silence to complete every block the recording's samples need.
  const auto need = static_cast<std::size_t>((blocks + 2 * reach_) * b - in_base_);
  if (need > in_.SIZE()) {
    const std::size_t more = need - in_.SIZE();
    std::fill_n(in_.EXTEND(more), more, 0.0f);
  }
  RUN({}, blocks);
  // The padding's own samples are no part of the recording.
  out_.TRUNCATE(static_cast<std::size_t>(std::max<std::int64_t>(total_ - out_base_, 0)));
}

void BandFilter::Store::SWAP(std::vector<float>& V, std::size_t FROM) {
  data_.swap(V);
  V.resize(size_);
  size_ = 0;
  const std::size_t kept = V.size() - std::min(FROM, V.size());
  std::copy(V.end() - static_cast<std::ptrdiff_t>(kept), V.end(), EXTEND(kept));
}

std::int64_t BandFilter::TAKE(std::vector<float>& OUTPUT, std::vector<float>& PEAKS,
                              std::int64_t KEEP_FROM) {
  const std::int64_t base = out_base_;
  const auto keep = static_cast<std::size_t>(
      std::clamp<std::int64_t>(KEEP_FROM - base, 0, static_cast<std::int64_t>(out_.SIZE())));
  out_.SWAP(OUTPUT, keep);
  peaks_.SWAP(PEAKS, keep / block_);
  out_base_ += static_cast<std::int64_t>(keep);
  return base;
}

void BandFilter::RELEASE(std::int64_t FROM) {
  if (FROM <= out_base_) return;
  const auto drop = static_cast<std::size_t>(FROM - out_base_);
  out_.DROP_FRONT(drop);
  peaks_.DROP_FRONT(drop / block_);
  out_base_ = FROM;
}

// The input kept, then MORE from the block after it on: the block sums, and
// the blocks filtered up to UP_TO_BLOCK, or as far as the sums reach.
void BandFilter::RUN(std::span<const float> MORE, std::int64_t UP_TO_BLOCK) {
  const auto b = static_cast<std::int64_t>(block_);
  const std::int64_t kept_blocks = static_cast<std::int64_t>(in_.SIZE()) / b;
  // MORE's first sample, after the input kept: at a block's start when
  // there is MORE.
  const std::int64_t more_start = in_base_ + static_cast<std::int64_t>(in_.SIZE());
  const std::int64_t more_block = in_base_ / b + kept_blocks;
  const std::int64_t more_blocks = static_cast<std::int64_t>(MORE.size()) / b;
  // The sums not yet taken: of the input kept, then of MORE.
  const std::int64_t summed = sums_base_ + static_cast<std::int64_t>(sums_.SIZE());
  if (summed < more_block) {
    const auto n = static_cast<std::size_t>(more_block - summed);
    SUMS(in_.DATA() + (summed * b - in_base_), block_, n, sums_.EXTEND(n), tops_.EXTEND(n),
         bottoms_.EXTEND(n));
  }
  if (more_blocks > 0) {
    const auto n = static_cast<std::size_t>(more_blocks);
    SUMS(MORE.data(), block_, n, sums_.EXTEND(n), tops_.EXTEND(n), bottoms_.EXTEND(n));
  }
  // Block K needs the mean at both its boundaries; the mean at boundary
  // K + 1 the levels of the blocks up to K + REACH, and each level the plain
  // mean about it, which reaches REACH blocks further.
  const std::int64_t up_to =
      std::min(UP_TO_BLOCK, sums_base_ + static_cast<std::int64_t>(sums_.SIZE()) - 2 * reach_);
  if (up_to > next_block_) {
    const auto blocks = static_cast<std::size_t>(up_to - next_block_);
    // The local mean at each boundary from next_block_'s to up_to's: the
    // blocks REACH either side, weighted down towards the edges, and down
    // by their loudness where it differs widely.
    const auto r = static_cast<std::size_t>(reach_);
    const std::size_t taps = weights_.size();
    // The sums from block next_block_ - 2 REACH on.
    const std::size_t first = static_cast<std::size_t>(next_block_ - 2 * reach_ - sums_base_);
    const float* s = sums_.DATA() + first;
    const float* tops = tops_.DATA() + first;
    const float* bottoms = bottoms_.DATA() + first;
    // The plain mean at the boundaries from next_block_ - REACH on.
    plain_.resize(blocks + 2 * r + 1);
    PLAIN_MEANS(s, weights_.data(), taps, plain_.size(), plain_.data());
    // Each block's level about that mean, from next_block_ - REACH on.
    levels_.resize(blocks + 2 * r);
    LEVELS(plain_.data(), tops + r, bottoms + r, levels_.size(), levels_.data());
    // The quietest and loudest block around each boundary: of runs of
    // blocks doubling in length, then of two runs overlapping to the taps'.
    quietest_ = levels_;
    loudest_ = levels_;
    std::size_t run = 1;
    for (; 2 * run <= taps; run *= 2)
      WIDEN(quietest_.data(), loudest_.data(), run, levels_.size() - run);
    if (run < taps) WIDEN(quietest_.data(), loudest_.data(), taps - run, blocks + 1);
    // Where the levels around a boundary are alike, as nearly everywhere,
    // its mean is the plain one.
    knots_.resize(blocks + 1);
    const auto knot = [&](std::size_t K) {
      const float quiet = LEVEL_SPREAD * quietest_[K];
      if (!(loudest_[K] > quiet)) {
        knots_[K] = plain_[K + r];
        return;
      }
      float sum = 0, total = 0;
      for (std::size_t j = 0; j < taps; ++j) {
        const float weight = weights_[j] * std::min(1.0f, quiet / levels_[K + j]);
        sum += weight * s[r + K + j];
        total += weight;
      }
      knots_[K] = sum / (total * static_cast<float>(block_));
    };
    std::size_t k = 0;
#if defined(__SSE2__)
    // Four boundaries at once where all four are alike.
    const __m128 spread = _mm_set1_ps(LEVEL_SPREAD);
    for (; k + 4 <= blocks + 1; k += 4) {
      const __m128 quiet = _mm_mul_ps(spread, _mm_loadu_ps(quietest_.data() + k));
      if (_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(loudest_.data() + k), quiet)) == 0) {
        _mm_storeu_ps(knots_.data() + k, _mm_loadu_ps(plain_.data() + k + r));
      } else {
        for (std::size_t i = k; i < k + 4; ++i)
          knot(i);
      }
    }
#endif
    for (; k <= blocks; ++k)
      knot(k);
    float* y = out_.EXTEND(blocks * block_);
    float* peaks = peaks_.EXTEND(blocks);
    const auto from_kept = static_cast<std::size_t>(std::min(up_to, more_block) - next_block_);
    FILTER(in_.DATA(), block_, from_kept, knots_.data(), ramp_.data(), y, peaks);
    FILTER(MORE.data(), block_, blocks - from_kept, knots_.data() + from_kept, ramp_.data(),
           y + from_kept * block_, peaks + from_kept);
    next_block_ = up_to;
  }
  // Keep the input from the first block not yet filtered, and the sums and
  // extremes the next knots need.
  const std::int64_t keep_from = next_block_ * b, more_from = more_start;
  if (keep_from < more_from) {
    in_.DROP_FRONT(static_cast<std::size_t>(keep_from - in_base_));
    std::copy(MORE.begin(), MORE.end(), in_.EXTEND(MORE.size()));
  } else {
    in_.TRUNCATE(0);
    const std::span<const float> left =
        MORE.subspan(static_cast<std::size_t>(keep_from - more_from));
    std::copy(left.begin(), left.end(), in_.EXTEND(left.size()));
  }
  in_base_ = keep_from;
  const std::int64_t keep_sums = next_block_ - 2 * reach_;
  sums_.DROP_FRONT(static_cast<std::size_t>(keep_sums - sums_base_));
  tops_.DROP_FRONT(static_cast<std::size_t>(keep_sums - sums_base_));
  bottoms_.DROP_FRONT(static_cast<std::size_t>(keep_sums - sums_base_));
  sums_base_ = keep_sums;
}
