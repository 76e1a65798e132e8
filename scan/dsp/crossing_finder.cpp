#include "scan/dsp/crossing_finder.h"

#include <algorithm>
#include <bit>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tapescan {

namespace {

constexpr float kHysteresis = 0.3f;        // of the amplitude
constexpr float kMinHysteresis = 0.0001f;  // of full scale: a few steps of 16 bits
// A crossing is timed by a line fitted through the two samples either side
// of it and one more each way, these counting this much less. Under the
// noise of a line that passes 5 kHz, bits so timed are read wrong a quarter
// to a third less often than by the line through two samples (as often
// where it cuts at 3.5 kHz); counting the outer two fully reads flutter
// worse, as they lie off the straight part of an edge the low-pass rounds.
constexpr double kOuterWeight = 0.6;

// The index of the first sample from J on, short of END, that PASSES, or END.
// Four samples a step, so that one bound check serves four tests: the
// search runs through every sample between two crossings, and through the
// whole of a silence between blocks.
template <class Test>
std::size_t first_passing(const float* x, std::size_t j, std::size_t end, Test passes) {
  for (; j + 4 <= end; j += 4) {
    if (passes(x[j])) return j;
    if (passes(x[j + 1])) return j + 1;
    if (passes(x[j + 2])) return j + 2;
    if (passes(x[j + 3])) return j + 3;
  }
  for (; j < end; ++j)
    if (passes(x[j])) return j;
  return end;
}

// Where the N (at most 64) samples from X lie beyond LIMIT: bit I of ABOVE
// set where !(X[I] <= LIMIT), of BELOW where !(X[I] >= -LIMIT), the tests
// first_passing makes. A piece's samples at once, both ways, and no branch
// on them: the next crossing either way is then the lowest bit past the
// last, where a search sample by sample mispredicts at nearly every one.
struct Beyond {
  std::uint64_t above = 0, below = 0;
};

template <std::size_t FIXED>
Beyond beyond_of(const float* x, std::size_t n_in, float limit) {
  const std::size_t n = FIXED != 0 ? FIXED : n_in;
  Beyond b;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 above = _mm_set1_ps(limit), below = _mm_set1_ps(-limit);
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(x + i);
    b.above |= std::uint64_t{static_cast<unsigned>(_mm_movemask_ps(_mm_cmpnle_ps(v, above)))} << i;
    b.below |= std::uint64_t{static_cast<unsigned>(_mm_movemask_ps(_mm_cmpnge_ps(v, below)))} << i;
  }
#endif
  for (; i < n; ++i) {
    b.above |= std::uint64_t{!(x[i] <= limit) ? 1u : 0u} << i;
    b.below |= std::uint64_t{!(x[i] >= -limit) ? 1u : 0u} << i;
  }
  return b;
}

// The piece of a recording at 44.1 kHz, its loop unrolled.
constexpr std::size_t kUsualPiece = 8;

Beyond beyond_mask(const float* x, std::size_t n, float limit) {
  return n == kUsualPiece ? beyond_of<kUsualPiece>(x, n, limit) : beyond_of<0>(x, n, limit);
}

// The hysteresis of a piece whose peak is PEAK.
float level_of(float peak) {
  return std::max(peak * kHysteresis, kMinHysteresis);
}

// The masks of a word's 64 / PIECE pieces of PIECE samples from X, each
// against its own level, which LEVELS receives, from its peak in PEAKS.
// False where a piece is silent, its level the least.
template <std::size_t FIXED>
bool word_beyond(const float* x, const float* peaks, std::size_t piece_in,
                 std::span<float, 64> levels, Beyond& b_in) {
  const std::size_t piece = FIXED != 0 ? FIXED : piece_in;
  bool heard = true;
  for (std::size_t p = 0; p < 64 / piece; ++p) {
    const float h = level_of(peaks[p]);
    heard &= h != kMinHysteresis;
    levels[p] = h;
    const Beyond b = beyond_of<FIXED>(x + p * piece, piece, h);
    b_in.above |= b.above << (p * piece);
    b_in.below |= b.below << (p * piece);
  }
  return heard;
}

}  // namespace

CrossingFinder::CrossingFinder(std::uint32_t rate, LowPass::Shape low_pass)
    : filter_(rate, low_pass),
      piece_(filter_.block()),
      spreads_edges_(filter_.spreads_edges()),
      word_pieces_(piece_ <= 64 ? 64 / piece_ : 0) {
  for (std::size_t i = 0; i < piece_of_.size(); ++i)
    piece_of_[i] = static_cast<std::uint8_t>(i / piece_);
}

void CrossingFinder::restart() {
  filter_.restart();
  window_ = {};
  index_ = 0;
  high_ = false;
  neutral_ = true;
  found_count_ = 0;
}

void CrossingFinder::feed(std::span<const float> samples) {
  begin();
  filter_.push(samples);
  window_ = filter_.window();
  scan_ready();
}

void CrossingFinder::finish() {
  begin();
  filter_.finish();
  window_ = filter_.window();
  scan_rest();
}

void CrossingFinder::adopt(const FilteredWindow& window, bool last) {
  found_count_ = 0;
  window_ = window;
  if (last)
    scan_rest();
  else
    scan_ready();
}

Crossings CrossingFinder::found() const {
  return {window_.base, window_.samples, std::span(found_.data(), found_count_), index_};
}

namespace {

// The first sample that crossings after sample INDEX look back on, from a
// piece's start.
std::int64_t looked_back_on(std::int64_t index, std::size_t piece_in, std::size_t history) {
  const auto piece = static_cast<std::int64_t>(piece_in);
  return std::max<std::int64_t>((index - static_cast<std::int64_t>(history)) / piece * piece, 0);
}

}  // namespace

std::int64_t CrossingFinder::keeps_from(const FilteredWindow& window, std::size_t piece) {
  return looked_back_on(reads_to(window, piece), piece, kHistory);
}

// The level trackers move by whole pieces counted from the recording's
// start, whatever the blocks the samples come in, and a piece is read once
// those after it that a silence looks ahead to have come: so any cut of a
// recording reads the same. Where fewer have come, WINDOW.BASE: the window
// then holds all that is still to be read.
std::int64_t CrossingFinder::reads_to(const FilteredWindow& window, std::size_t piece) {
  const auto pieces =
      static_cast<std::int64_t>(window.peaks.size()) - static_cast<std::int64_t>(kPiecesAhead);
  return window.base + std::max<std::int64_t>(pieces, 0) * static_cast<std::int64_t>(piece);
}

// The last call's crossings read: what they looked back on goes, but what
// the next look back on.
void CrossingFinder::begin() {
  found_count_ = 0;
  filter_.release(looked_back_on(index_, piece_, kHistory));
}

void CrossingFinder::scan_ready() {
  const std::int64_t to = reads_to(window_, piece_);
  if (to > window_.base) scan(to);
}

// At the recording's end, once the filter has given its last: every sample.
void CrossingFinder::scan_rest() {
  scan_ready();
  scan(window_.base + static_cast<std::int64_t>(window_.samples.size()));
}

// The largest peak of piece K and those a silence looks ahead to. In
// silence, the edge that ends it may go either way; and only a swing as
// large as the signal to come ends it: the filters let a little of that
// show in the silence before it.
float CrossingFinder::peak_ahead(std::span<const float> peaks, std::size_t k) {
  const std::size_t last = std::min(k + kPiecesAhead, peaks.size() - 1);
  return *std::max_element(peaks.begin() + static_cast<std::ptrdiff_t>(k),
                           peaks.begin() + static_cast<std::ptrdiff_t>(last) + 1);
}

void CrossingFinder::scan(std::int64_t up_to_in) {
  // The filter's output, read where it lies.
  const std::int64_t base = window_.base;  // the index of x[0] in the recording
  const std::span<const float> out = window_.samples, peaks = window_.peaks;
  const float* x = out.data();
  const auto up_to = static_cast<std::size_t>(up_to_in - base);
  const std::size_t whole = std::min(up_to, out.size());
  // In registers through the loop, not in the object: the calls out of it
  // would otherwise make every piece store and load them.
  bool high = high_, neutral = neutral_;
  auto from = static_cast<std::size_t>(index_ - base);
  std::size_t k = from / piece_;
  // At most one crossing a sample, and none past the output.
  std::size_t found = found_count_;
  if (out.size() > from) found_.resize(std::max(found_.size(), found + (out.size() - from)));
  while (from < up_to) {
    // A word's pieces at once, where none of them can be silent: the masks
    // of all their samples, each against its own piece's level, and the
    // crossings the lowest bits of them in turn. One loop exit a word,
    // where each piece's would mispredict as often as not.
    if (!neutral && word_pieces_ != 0 && from + word_pieces_ * piece_ <= whole) {
      std::array<float, 64> levels;
      Beyond beyond;
      const bool heard = piece_ == kUsualPiece
                             ? word_beyond<kUsualPiece>(x + from, &peaks[k], piece_, levels, beyond)
                             : word_beyond<0>(x + from, &peaks[k], piece_, levels, beyond);
      if (heard) {
        while (const std::uint64_t ahead = high ? beyond.below : beyond.above) {
          const auto i = static_cast<std::size_t>(std::countr_zero(ahead));
          found_[found++] = crossing_at(x, out.size(), from + i, levels[piece_of_[i]], high);
          high = !high;
          // Shifted by 63 at most: the word's last sample clears them all.
          const std::uint64_t after = ~((std::uint64_t{2} << i) - 1);
          beyond.above &= after;
          beyond.below &= after;
        }
        from += word_pieces_ * piece_;
        k += word_pieces_;
        continue;
      }
    }
    const std::size_t end = std::min(from + piece_, out.size());
    float h = level_of(peaks[k]);
    // Silence only where no sample passes the least hysteresis: a signal
    // just above it (a deep dropout, whose filtered level dips below a
    // level the least would be) still crosses at its least.
    if (peaks[k] <= kMinHysteresis) neutral = true;
    std::size_t j = from;
    // Short of 64, so that the mask of the samples from j on never shifts
    // by a whole word.
    const bool masked = end - from < 64;
    Beyond beyond;
    if (masked && !neutral) beyond = beyond_mask(x + from, end - from, h);
    while (true) {
      if (neutral) {
        const float peak = peak_ahead(peaks, k);
        const float h_silent = level_of(peak);
        j = first_passing(x, j, end, [h_silent](float s) { return !(std::abs(s) <= h_silent); });
        if (j == end) break;
        high = x[j] < 0;
        neutral = false;
        if (masked) beyond = beyond_mask(x + from, end - from, h);
        // Out of silence an edge rises from nothing, and the low-pass
        // spreads it evenly about where it was: it is timed where it passes
        // half the height it rises to (the level crossing_at takes for a
        // hysteresis of the peak), a sample or two on. Only where the
        // low-pass spreads edges: below that rate a piece is a sample or
        // two, and a sample near zero between two of a signal's ends passes
        // for silence.
        if (spreads_edges_) {
          const float side = high ? -1.0f : 1.0f, half = 0.5f * peak;
          std::size_t rise = j;
          const std::size_t last = std::min(j + piece_, out.size());
          while (rise + 1 < last && !(side * x[rise] > half))
            ++rise;
          if (side * x[rise] > half) {
            found_[found++] = crossing_at(x, out.size(), rise, peak, high);
            high = !high;
            j = rise + 1;
            if (j >= end) break;
            continue;
          }
        }
      } else if (masked) {
        // Up to the sample beyond the hysteresis on the other side.
        const std::uint64_t ahead =
            (high ? beyond.below : beyond.above) & (~std::uint64_t{0} << (j - from));
        if (ahead == 0) break;
        j = from + static_cast<std::size_t>(std::countr_zero(ahead));
      } else if (high) {
        j = first_passing(x, j, end, [limit = -h](float s) { return !(s >= limit); });
      } else {
        j = first_passing(x, j, end, [limit = h](float s) { return !(s <= limit); });
      }
      if (j == end) break;
      found_[found++] = crossing_at(x, out.size(), j, h, high);
      high = !high;
      ++j;
    }
    from += piece_;
    ++k;
  }
  found_count_ = found;
  index_ = std::max(index_, up_to_in);
  high_ = high;
  neutral_ = neutral;
}

// Sample J of X (SIZE samples) is the first beyond
// the hysteresis H on the side away from HIGH. The crossing time is taken
// where the signal passes half the hysteresis, on the side it leaves: the
// same offset on rising and falling edges, so full periods come out exact.
// Back to the last sample short of that level; mirrored while high, so that
// one test serves both directions (by a factor, not a branch: the side
// alternates at every crossing).
inline Crossing CrossingFinder::crossing_at(const float* x, std::size_t size, std::size_t j,
                                            float h, bool high) const {
  const float level = 0.5f * h;
  const float side = 1.0f - 2.0f * static_cast<float>(high);
  const auto mirror = [side](float v) { return side * v; };
  float after = mirror(x[j]);
  for (std::size_t i = j; i-- > 0 && j - i <= kHistory;) {
    const float y = mirror(x[i]);
    if (y <= level) {
      // How far from sample i to i + 1: on the line fitted through four,
      // which is centred between them, or through the two.
      float between;
      if (spreads_edges_ && i >= 1 && i + 2 < size) {
        constexpr auto kW = static_cast<float>(kOuterWeight);
        const float outer_before = mirror(x[i - 1]), outer_after = mirror(x[i + 2]);
        const float mean = (kW * (outer_before + outer_after) + (y + after)) * (1 / (2 * kW + 2));
        const float slope = (1.5f * kW * (outer_after - outer_before) + 0.5f * (after - y)) *
                            (1 / (4.5f * kW + 0.5f));
        between = slope > 0 ? 0.5f + (level - mean) / slope : (level - y) / (after - y);
      } else {
        between = (level - y) / (after - y);
      }
      return {static_cast<std::uint32_t>(i) & Crossing::kMaxAt, high, between};
    }
    after = y;
  }
  return {static_cast<std::uint32_t>(j) & Crossing::kMaxAt, high, 0.0f};
}

}  // namespace tapescan
