#include "scan/dsp/click_filter.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "format/tape_layout.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace tapescan {

namespace {

// Longer runs than five samples at 44.1 kHz (113 us) are a pulse's own
// (a 1 bit's half is 8), or too long to bridge. Two clicks may touch, one
// of either sign: a run of two such, each of one sign, is bridged as one.
constexpr double kLongestClick = 5.0 / SAMPLE_RATE;
constexpr std::size_t kClicksInRun = 2;
// A block spans a 1 bit's half: each holds a peak of the signal, however
// its edges fall, and a click falls in two at most.
constexpr double kBlockSeconds = static_cast<double>(BT1_HALF) / SAMPLE_RATE;
// A sample this far beyond the swing about it is a click's: above the
// overshoot a lossy codec or a line's edge leaves (a few tenths), below a
// click at 80 % of full scale on a signal at half of it.
constexpr float kClickOverSwing = 1.5f;
// The share of the swing a click leaves the signal's way by, at least, at
// either end of its run: one at 90 % of full scale on a signal at half of
// it leaves a half's level by nine tenths of the swing.
constexpr float kDeparture = 0.5f;
// And beyond this, of full scale (-30 dBFS): the hiss of a gap, whose
// samples no swing foretells, and a recording made far too quietly, stay
// as they came.
constexpr float kQuietest = 1.0f / 32;
// Blocks either side of its own whose peaks a sample's bound is the median
// of: two clicks close together, each across two blocks, leave it as it was.
constexpr std::size_t kSide = 4;
// Blocks after its own a run reaches into, at most.
constexpr std::size_t kRunBlocks = 2;
// Blocks either side of a run that the halves an edge in it is placed by
// are looked for in: two halves of a sync (17 samples), slowed a third.
constexpr std::size_t kReachBlocks = 6;
// Blocks kept before the one settled, and whole ones needed after it.
constexpr std::size_t kBack = std::max(kSide, kReachBlocks);
constexpr std::size_t kAhead = std::max(kSide + kRunBlocks, kReachBlocks + kRunBlocks);

// Below this rate a 1 bit's half is four samples or fewer, no longer than
// a click: nothing tells them apart, and nothing is done.
constexpr std::uint32_t kLeastRate = SAMPLE_RATE / 2;

std::size_t samples_in(double seconds, std::uint32_t rate) {
  return static_cast<std::size_t>(std::max(1L, std::lround(seconds * rate)));
}

}  // namespace

ClickFilter::ClickFilter(std::uint32_t rate)
    : block_(std::max(samples_in(kBlockSeconds, rate), samples_in(kLongestClick, rate) + 2)),
      longest_(samples_in(kLongestClick, rate)),
      active_(rate >= kLeastRate) {
  restart();
}

void ClickFilter::restart(std::uint64_t origin) {
  // Silence before the reading: the blocks before the first, and the part
  // of its first block before ORIGIN, which is not handed out.
  const std::size_t into = static_cast<std::size_t>(origin % block_);
  x_.assign(kBack * block_ + into, 0.0f);
  peaks_.assign(kBack, 0.0f);
  settled_ = kBack;
  judged_ = kBack * block_;
  given_ = x_.size();
}

// The peak of each of the N blocks of W samples from X, into PEAKS: at
// 44.1 and 48 kHz, W 8 and the loop unrolled.
template <std::size_t FIXED>
void peaks_of(const float* x, std::size_t n, std::size_t w_in, float* peaks) {
  const std::size_t w = FIXED != 0 ? FIXED : w_in;
#if defined(__SSE2__)
  if constexpr (FIXED == 8) {
    // A block is two vectors: the larger magnitude of each pair, then of
    // the four left.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    for (std::size_t b = 0; b < n; ++b, x += w) {
      __m128 m = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x), magnitude),
                            _mm_and_ps(_mm_loadu_ps(x + 4), magnitude));
      m = _mm_max_ps(m, _mm_movehl_ps(m, m));
      m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
      peaks[b] = _mm_cvtss_f32(m);
    }
    return;
  }
#endif
  for (std::size_t b = 0; b < n; ++b, x += w) {
    float peak = 0;
    for (std::size_t i = 0; i < w; ++i) {
      const float a = std::fabs(x[i]);
      peak = a > peak ? a : peak;
    }
    peaks[b] = peak;
  }
}

// The peaks of the whole blocks in.
void ClickFilter::measure() {
  const std::size_t have = peaks_.size(), whole = x_.size() / block_;
  if (whole <= have) return;
  peaks_.resize(whole);
  const float* x = x_.data() + have * block_;
  if (block_ == BT1_HALF)
    peaks_of<BT1_HALF>(x, whole - have, block_, peaks_.data() + have);
  else
    peaks_of<0>(x, whole - have, block_, peaks_.data() + have);
}

// Which of the N blocks from FIRST may hold a click's sample, into LOUDER_
// (not 0): not where half the peaks about it, its own among them, are as
// loud as its own over kClickOverSwing (so is their median), as in nearly
// every block, nor where its peak is under kQuietest. Counted a neighbour
// at a time over all the blocks: the loops run in vectors.
void ClickFilter::screen(std::size_t first, std::size_t n) {
  louder_.assign(n, 0);
  std::uint32_t* count = louder_.data();
  const float* own = peaks_.data() + first;
  for (std::size_t k = 0; k < 2 * kSide + 1; ++k) {
    const float* near = own - kSide + k;
    for (std::size_t b = 0; b < n; ++b)
      count[b] += near[b] * kClickOverSwing >= own[b] ? 1 : 0;
  }
  for (std::size_t b = 0; b < n; ++b)
    count[b] = count[b] <= kSide && own[b] > kQuietest ? 1 : 0;
}

// The bound a click's sample in block B passes.
float ClickFilter::bound(std::size_t b) const {
  std::array<float, 2 * kSide + 1> near;
  std::copy_n(peaks_.data() + (b - kSide), near.size(), near.begin());
  std::nth_element(near.begin(), near.begin() + kSide, near.end());
  return std::max(kClickOverSwing * near[kSide], kQuietest);
}

// The runs that begin in block B bridged: judged by its bound alone, so
// that a block's edge cuts no run short.
void ClickFilter::settle(std::size_t b) {
  const std::size_t end = (b + 1) * block_;
  const float bound = this->bound(b);
  const auto loud = [&](std::size_t k) { return std::fabs(x_[k]) > bound; };
  std::size_t i = std::max(judged_, b * block_);
  while (i < end) {
    if (!loud(i) || loud(i - 1)) {
      ++i;
      continue;
    }
    // The run, and whether each of its pieces of one sign is a click's.
    std::size_t n = 1, piece = 1, pieces = 1;
    while (n <= kClicksInRun * longest_ && loud(i + n)) {
      if ((x_[i + n] > 0) != (x_[i + n - 1] > 0)) {
        ++pieces;
        piece = 0;
      }
      ++piece;
      ++n;
      if (piece > longest_) pieces = kClicksInRun + 1;
    }
    if (n <= kClicksInRun * longest_ && pieces <= kClicksInRun && departs(i, n, bound)) bridge(i, n, bound);
    i += n;
  }
  judged_ = i;
}

// Whether the run of N samples from I leaves what the two samples before
// it foretell, and what the two after it tell of its last, by a good part
// of the swing: a click does, wherever it falls (on a half's level, or over
// an edge); the top of a swell of noise or hum, of a slow wave or of a
// pulse whose level falls, goes on the way it came.
bool ClickFilter::departs(std::size_t i, std::size_t n, float bound) const {
  const float least = kDeparture * bound / kClickOverSwing;
  const float into = x_[i] - (2 * x_[i - 1] - x_[i - 2]);
  const float out_of = x_[i + n - 1] - (2 * x_[i + n] - x_[i + n + 1]);
  return std::fabs(into) > least && std::fabs(out_of) > least;
}

// The run of N samples from I bridged: samples I - 1 and I + N are no
// click's. Where they lie on one level, a line between them; where the
// signal changed level under the click (an edge it covered), the edge is
// put back where the halves about it say. A pulse is one period, its two
// halves alike, so the edge lies a half before it on (if it ends a pulse's
// first half) or as far on from the edge before it as that is from the
// one before that (if it ends a second half), and as far before the edge
// after it as the next edge is beyond that (if it ends a first half): of
// the three places, two agree wherever a pulse's halves are alike and the
// lengths are two, the median is the edge's place.
void ClickFilter::bridge(std::size_t i, std::size_t n, float bound) {
  const float from = x_[i - 1], to = x_[i + n], swing = bound / kClickOverSwing;
  std::size_t edge = 0;
  if (std::fabs(to - from) > swing) {
    const float middle = (from + to) / 2;
    const bool from_high = from > middle;
    const std::size_t reach = kReachBlocks * block_;
    // The last changes of side before I: C0, where the half that ends in
    // the run began, and C1 before it; after the run, where the side
    // changes next (D0) and after it (D1).
    std::size_t c0 = i - 1, c1 = 0, d0 = i + n, d1 = 0;
    const std::size_t low = i - 1 > reach ? i - 1 - reach : 1, high = i + n + reach;
    // Another click near is neither side: the search goes on past it.
    const auto side = [&](std::size_t k) {
      return std::fabs(x_[k]) <= bound && (x_[k] > middle) == from_high;
    };
    const auto other = [&](std::size_t k) {
      return std::fabs(x_[k]) <= bound && (x_[k] > middle) != from_high;
    };
    while (c0 > low && !other(c0 - 1))
      --c0;
    c1 = c0 - 1;
    while (c1 > low && !side(c1 - 1))
      --c1;
    while (d0 < high && !side(d0))
      ++d0;
    d1 = d0;
    while (d1 < high && !other(d1))
      ++d1;
    if (c1 > low && d1 < high) {
      const auto at = [](std::size_t k) { return static_cast<double>(k); };
      std::array<double, 3> places = {2 * at(c0) - at(c1), 2 * at(d0) - at(d1),
                                      (at(c0) + at(d0)) / 2};
      std::nth_element(places.begin(), places.begin() + 1, places.end());
      const double place = std::clamp(places[1], at(i), at(i + n));
      edge = static_cast<std::size_t>(std::lround(place));
    }
  }
  if (edge != 0) {
    std::fill(x_.begin() + static_cast<std::ptrdiff_t>(i),
              x_.begin() + static_cast<std::ptrdiff_t>(edge), from);
    std::fill(x_.begin() + static_cast<std::ptrdiff_t>(edge),
              x_.begin() + static_cast<std::ptrdiff_t>(i + n), to);
    return;
  }
  const float step = (to - from) / static_cast<float>(n + 1);
  for (std::size_t k = 0; k < n; ++k)
    x_[i + k] = from + step * static_cast<float>(k + 1);
}

std::span<const float> ClickFilter::ready(std::size_t end) {
  measure();
  if (settled_ + kAhead < peaks_.size()) {
    const std::size_t n = peaks_.size() - kAhead - settled_;
    screen(settled_, n);
    for (std::size_t b = 0; b < n; ++b, ++settled_) {
      if (louder_[b] != 0)
        settle(settled_);
      else
        judged_ = std::max(judged_, (settled_ + 1) * block_);
    }
  }
  const std::size_t from = given_, to = std::min(settled_ * block_, end);
  given_ = std::max(given_, to);
  return std::span<const float>(x_).subspan(from, to > from ? to - from : 0);
}

std::span<const float> ClickFilter::push(std::span<const float> samples) {
  if (!active_) return samples;
  // What was handed out last time goes, but for the blocks the next to
  // settle looks back on.
  const std::size_t drop = settled_ - kBack;
  if (drop > 0) {
    const auto by = static_cast<std::ptrdiff_t>(drop * block_);
    x_.erase(x_.begin(), x_.begin() + by);
    peaks_.erase(peaks_.begin(), peaks_.begin() + static_cast<std::ptrdiff_t>(drop));
    settled_ -= drop;
    judged_ -= drop * block_;
    given_ -= drop * block_;
  }
  x_.insert(x_.end(), samples.begin(), samples.end());
  return ready(x_.size());
}

std::span<const float> ClickFilter::finish() {
  if (!active_) return {};
  const std::size_t end = x_.size();
  // Silence to fill the last block and the blocks its bounds look ahead to.
  const std::size_t fill = (block_ - end % block_) % block_ + kAhead * block_;
  x_.insert(x_.end(), fill, 0.0f);
  return ready(end);
}

}  // namespace tapescan
