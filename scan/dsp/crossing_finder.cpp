#include "scan/dsp/crossing_finder.h"

#include <algorithm>
#include <bit>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr float HYSTERESIS = 0.3f;         // of the amplitude
constexpr float MIN_HYSTERESIS = 0.0001f;  // of full scale: a few steps of 16 bits
// A crossing is timed by a line fitted through the two samples either side
// of it and one more each way, these counting this much less. Under the
// noise of a line that passes 5 kHz, bits so timed are read wrong a quarter
// to a third less often than by the line through two samples (as often
// where it cuts at 3.5 kHz); counting the outer two fully reads flutter
// worse, as they lie off the straight part of an edge the low-pass rounds.
constexpr double OUTER_WEIGHT = 0.6;

// The index of the first sample from J on, short of END, that PASSES, or END.
// Four samples a step, so that one bound check serves four tests: the
// search runs through every sample between two crossings, and through the
// whole of a silence between blocks.
template <class Test>
std::size_t FIRST_PASSING(const float* X, std::size_t J, std::size_t END, Test PASSES) {
  for (; J + 4 <= END; J += 4) {
    if (PASSES(X[J])) return J;
    if (PASSES(X[J + 1])) return J + 1;
    if (PASSES(X[J + 2])) return J + 2;
    if (PASSES(X[J + 3])) return J + 3;
  }
  for (; J < END; ++J)
    if (PASSES(X[J])) return J;
  return END;
}

// Where the N (at most 64) samples from X lie beyond LIMIT: bit I of ABOVE
// set where !(X[I] <= LIMIT), of BELOW where !(X[I] >= -LIMIT), the tests
// FIRST_PASSING makes. A piece's samples at once, both ways, and no branch
// on them: the next crossing either way is then the lowest bit past the
// last, where a search sample by sample mispredicts at nearly every one.
struct Beyond {
  std::uint64_t ABOVE = 0, BELOW = 0;
};

template <std::size_t FIXED>
Beyond BEYOND_OF(const float* X, std::size_t N, float LIMIT) {
  const std::size_t n = FIXED != 0 ? FIXED : N;
  Beyond b;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 above = _mm_set1_ps(LIMIT), below = _mm_set1_ps(-LIMIT);
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(X + i);
    b.ABOVE |= std::uint64_t{static_cast<unsigned>(_mm_movemask_ps(_mm_cmpnle_ps(v, above)))} << i;
    b.BELOW |= std::uint64_t{static_cast<unsigned>(_mm_movemask_ps(_mm_cmpnge_ps(v, below)))} << i;
  }
#endif
  for (; i < n; ++i) {
    b.ABOVE |= std::uint64_t{!(X[i] <= LIMIT) ? 1u : 0u} << i;
    b.BELOW |= std::uint64_t{!(X[i] >= -LIMIT) ? 1u : 0u} << i;
  }
  return b;
}

// The piece of a recording at 44.1 kHz, its loop unrolled.
constexpr std::size_t USUAL_PIECE = 8;

Beyond BEYOND(const float* X, std::size_t N, float LIMIT) {
  return N == USUAL_PIECE ? BEYOND_OF<USUAL_PIECE>(X, N, LIMIT) : BEYOND_OF<0>(X, N, LIMIT);
}

// The hysteresis of a piece whose peak is PEAK.
float LEVEL_OF(float PEAK) {
  return std::max(PEAK * HYSTERESIS, MIN_HYSTERESIS);
}

// The masks of a word's 64 / PIECE pieces of PIECE samples from X, each
// against its own level, which LEVELS receives, from its peak in PEAKS.
// False where a piece is silent, its level the least.
template <std::size_t FIXED>
bool WORD_BEYOND(const float* X, const float* PEAKS, std::size_t PIECE, std::span<float, 64> LEVELS,
                 Beyond& B) {
  const std::size_t piece = FIXED != 0 ? FIXED : PIECE;
  bool heard = true;
  for (std::size_t p = 0; p < 64 / piece; ++p) {
    const float h = LEVEL_OF(PEAKS[p]);
    heard &= h != MIN_HYSTERESIS;
    LEVELS[p] = h;
    const Beyond b = BEYOND_OF<FIXED>(X + p * piece, piece, h);
    B.ABOVE |= b.ABOVE << (p * piece);
    B.BELOW |= b.BELOW << (p * piece);
  }
  return heard;
}

}  // namespace

CrossingFinder::CrossingFinder(std::uint32_t RATE, LowPass::Shape LOW_PASS)
    : filter_(RATE, LOW_PASS),
      piece_(filter_.BLOCK()),
      spreads_edges_(filter_.SPREADS_EDGES()),
      word_pieces_(piece_ <= 64 ? 64 / piece_ : 0) {
  for (std::size_t i = 0; i < piece_of_.size(); ++i)
    piece_of_[i] = static_cast<std::uint8_t>(i / piece_);
}

void CrossingFinder::RESTART() {
  filter_.RESTART();
  window_ = {};
  index_ = 0;
  high_ = false;
  neutral_ = true;
  found_count_ = 0;
}

void CrossingFinder::FEED(std::span<const float> SAMPLES) {
  BEGIN();
  filter_.PUSH(SAMPLES);
  window_ = filter_.WINDOW();
  SCAN_READY();
}

void CrossingFinder::FINISH() {
  BEGIN();
  filter_.FINISH();
  window_ = filter_.WINDOW();
  SCAN_REST();
}

void CrossingFinder::ADOPT(const FilteredWindow& WINDOW, bool LAST) {
  found_count_ = 0;
  window_ = WINDOW;
  if (LAST)
    SCAN_REST();
  else
    SCAN_READY();
}

Crossings CrossingFinder::FOUND() const {
  return {window_.BASE, window_.SAMPLES, std::span(found_.data(), found_count_), index_};
}

namespace {

// The first sample that crossings after sample INDEX look back on, from a
// piece's start.
std::int64_t LOOKED_BACK_ON(std::int64_t INDEX, std::size_t PIECE, std::size_t HISTORY) {
  const auto piece = static_cast<std::int64_t>(PIECE);
  return std::max<std::int64_t>((INDEX - static_cast<std::int64_t>(HISTORY)) / piece * piece, 0);
}

}  // namespace

std::int64_t CrossingFinder::KEEPS_FROM(const FilteredWindow& WINDOW, std::size_t PIECE) {
  return LOOKED_BACK_ON(READS_TO(WINDOW, PIECE), PIECE, HISTORY);
}

// The level trackers move by whole pieces counted from the recording's
// start, whatever the blocks the samples come in, and a piece is read once
// those after it that a silence looks ahead to have come: so any cut of a
// recording reads the same. Where fewer have come, WINDOW.BASE: the window
// then holds all that is still to be read.
std::int64_t CrossingFinder::READS_TO(const FilteredWindow& WINDOW, std::size_t PIECE) {
  const auto pieces =
      static_cast<std::int64_t>(WINDOW.PEAKS.size()) - static_cast<std::int64_t>(PIECES_AHEAD);
  return WINDOW.BASE + std::max<std::int64_t>(pieces, 0) * static_cast<std::int64_t>(PIECE);
}

// The last call's crossings read: what they looked back on goes, but what
// the next look back on.
void CrossingFinder::BEGIN() {
  found_count_ = 0;
  filter_.RELEASE(LOOKED_BACK_ON(index_, piece_, HISTORY));
}

void CrossingFinder::SCAN_READY() {
  const std::int64_t to = READS_TO(window_, piece_);
  if (to > window_.BASE) SCAN(to);
}

// At the recording's end, once the filter has given its last: every sample.
void CrossingFinder::SCAN_REST() {
  SCAN_READY();
  SCAN(window_.BASE + static_cast<std::int64_t>(window_.SAMPLES.size()));
}

// The largest peak of piece K and those a silence looks ahead to. In
// silence, the edge that ends it may go either way; and only a swing as
// large as the signal to come ends it: the filters let a little of that
// show in the silence before it.
float CrossingFinder::PEAK_AHEAD(std::span<const float> PEAKS, std::size_t K) {
  const std::size_t last = std::min(K + PIECES_AHEAD, PEAKS.size() - 1);
  return *std::max_element(PEAKS.begin() + static_cast<std::ptrdiff_t>(K),
                           PEAKS.begin() + static_cast<std::ptrdiff_t>(last) + 1);
}

void CrossingFinder::SCAN(std::int64_t UP_TO) {
  // The filter's output, read where it lies.
  const std::int64_t base = window_.BASE;  // the index of x[0] in the recording
  const std::span<const float> out = window_.SAMPLES, peaks = window_.PEAKS;
  const float* x = out.data();
  const auto up_to = static_cast<std::size_t>(UP_TO - base);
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
      const bool heard = piece_ == USUAL_PIECE
                             ? WORD_BEYOND<USUAL_PIECE>(x + from, &peaks[k], piece_, levels, beyond)
                             : WORD_BEYOND<0>(x + from, &peaks[k], piece_, levels, beyond);
      if (heard) {
        while (const std::uint64_t ahead = high ? beyond.BELOW : beyond.ABOVE) {
          const auto i = static_cast<std::size_t>(std::countr_zero(ahead));
          found_[found++] = CROSSING_AT(x, out.size(), from + i, levels[piece_of_[i]], high);
          high = !high;
          // Shifted by 63 at most: the word's last sample clears them all.
          const std::uint64_t after = ~((std::uint64_t{2} << i) - 1);
          beyond.ABOVE &= after;
          beyond.BELOW &= after;
        }
        from += word_pieces_ * piece_;
        k += word_pieces_;
        continue;
      }
    }
    const std::size_t end = std::min(from + piece_, out.size());
    float h = LEVEL_OF(peaks[k]);
    if (h == MIN_HYSTERESIS && std::abs(x[from]) <= h) neutral = true;
    std::size_t j = from;
    // Short of 64, so that the mask of the samples from j on never shifts
    // by a whole word.
    const bool masked = end - from < 64;
    Beyond beyond;
    if (masked && !neutral) beyond = BEYOND(x + from, end - from, h);
    while (true) {
      if (neutral) {
        const float peak = PEAK_AHEAD(peaks, k);
        const float h_silent = LEVEL_OF(peak);
        j = FIRST_PASSING(x, j, end, [h_silent](float X) { return !(std::abs(X) <= h_silent); });
        if (j == end) break;
        high = x[j] < 0;
        neutral = false;
        if (masked) beyond = BEYOND(x + from, end - from, h);
        // Out of silence an edge rises from nothing, and the low-pass
        // spreads it evenly about where it was: it is timed where it passes
        // half the height it rises to (the level CROSSING_AT takes for a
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
            found_[found++] = CROSSING_AT(x, out.size(), rise, peak, high);
            high = !high;
            j = rise + 1;
            if (j >= end) break;
            continue;
          }
        }
      } else if (masked) {
        // Up to the sample beyond the hysteresis on the other side.
        const std::uint64_t ahead =
            (high ? beyond.BELOW : beyond.ABOVE) & (~std::uint64_t{0} << (j - from));
        if (ahead == 0) break;
        j = from + static_cast<std::size_t>(std::countr_zero(ahead));
      } else if (high) {
        j = FIRST_PASSING(x, j, end, [limit = -h](float X) { return !(X >= limit); });
      } else {
        j = FIRST_PASSING(x, j, end, [limit = h](float X) { return !(X <= limit); });
      }
      if (j == end) break;
      found_[found++] = CROSSING_AT(x, out.size(), j, h, high);
      high = !high;
      ++j;
    }
    from += piece_;
    ++k;
  }
  found_count_ = found;
  index_ = std::max(index_, UP_TO);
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
inline Crossing CrossingFinder::CROSSING_AT(const float* X, std::size_t SIZE, std::size_t J,
                                            float H, bool HIGH) const {
  const float level = 0.5f * H;
  const float side = 1.0f - 2.0f * static_cast<float>(HIGH);
  const auto mirror = [side](float V) { return side * V; };
  float after = mirror(X[J]);
  for (std::size_t i = J; i-- > 0 && J - i <= HISTORY;) {
    const float y = mirror(X[i]);
    if (y <= level) {
      // How far from sample i to i + 1: on the line fitted through four,
      // which is centred between them, or through the two.
      float between;
      if (spreads_edges_ && i >= 1 && i + 2 < SIZE) {
        constexpr auto w = static_cast<float>(OUTER_WEIGHT);
        const float outer_before = mirror(X[i - 1]), outer_after = mirror(X[i + 2]);
        const float mean = (w * (outer_before + outer_after) + (y + after)) * (1 / (2 * w + 2));
        const float slope = (1.5f * w * (outer_after - outer_before) + 0.5f * (after - y)) *
                            (1 / (4.5f * w + 0.5f));
        between = slope > 0 ? 0.5f + (level - mean) / slope : (level - y) / (after - y);
      } else {
        between = (level - y) / (after - y);
      }
      return {static_cast<std::uint32_t>(i) & Crossing::MAX_AT, HIGH, between};
    }
    after = y;
  }
  return {static_cast<std::uint32_t>(J) & Crossing::MAX_AT, HIGH, 0.0f};
}
