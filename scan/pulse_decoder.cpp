#include "scan/pulse_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#if __has_include(<experimental/simd>)
#include <experimental/simd>
#endif

namespace {

constexpr double LEVEL_RELEASE_SECONDS = 0.02;
constexpr float HYSTERESIS = 0.3f;        // of the amplitude
constexpr float MIN_HYSTERESIS = 0.002f;  // of full scale: quieter is silence
constexpr double LEAD_TOLERANCE = 0.08;   // of the period: a 1 bit is 11 % shorter
// In samples: at low sample rates a period is only a few samples long, and
// the crossings of a resampled signal jitter by about one.
constexpr double MIN_LEAD_TOLERANCE = 1.0;
constexpr std::size_t MIN_LEAD_HALVES = 200;
constexpr std::size_t LEAD_AVERAGE = 128;  // periods the lead's mean follows
constexpr double DRIFT_FOLLOW = 1.0 / 64;  // per bit
// A bit's margin is counted in half the distance between a 1 and a 0.
constexpr double HALF_BIT_GAP = (NOMINAL_BT0 - NOMINAL_BT1) / 2;
// Longer than this without a bit, a block's signal has ended: a dropout
// lasts some tens of milliseconds, the silence after a block half a second.
constexpr double MAX_GLITCH_SECONDS = 0.1;

struct Extremes {
  float TOP, BOTTOM;
};

// The largest and the smallest sample, a vector of lanes at a time: the
// compiler does not vectorise a floating-point min/max loop by itself. A C++
// library without the simd algorithms (libc++ 14, for WebAssembly) takes the
// samples one by one.
Extremes EXTREMES(std::span<const float> PIECE) {
  Extremes e{PIECE[0], PIECE[0]};
  std::size_t i = 0;
#if defined(__cpp_lib_experimental_parallel_simd)
  namespace stdx = std::experimental;
  using Lanes = stdx::native_simd<float>;
  Lanes tops(PIECE[0]), bottoms(PIECE[0]);
  for (; i + Lanes::size() <= PIECE.size(); i += Lanes::size()) {
    Lanes x(PIECE.data() + i, stdx::element_aligned);
    tops = stdx::max(tops, x);
    bottoms = stdx::min(bottoms, x);
  }
  e = {stdx::hmax(tops), stdx::hmin(bottoms)};
#endif
  for (; i < PIECE.size(); ++i) {
    e.TOP = std::max(e.TOP, PIECE[i]);
    e.BOTTOM = std::min(e.BOTTOM, PIECE[i]);
  }
  return e;
}

// The index of the first sample from J on, short of END, that PASSES, or END.
// Four samples a step, so that one bound check serves four tests: the
// search runs through every sample between two crossings, and through the
// whole of a silence between blocks.
template <class Test>
std::size_t FIRST_PASSING(std::span<const float> SAMPLES, std::size_t J, std::size_t END,
                          Test PASSES) {
  for (; J + 4 <= END; J += 4) {
    if (PASSES(SAMPLES[J])) return J;
    if (PASSES(SAMPLES[J + 1])) return J + 1;
    if (PASSES(SAMPLES[J + 2])) return J + 2;
    if (PASSES(SAMPLES[J + 3])) return J + 3;
  }
  for (; J < END; ++J)
    if (PASSES(SAMPLES[J])) return J;
  return END;
}

SamplePos FIRST_SAMPLE(double T) {
  return static_cast<SamplePos>(std::floor(T)) + 1;
}

}  // namespace

void PeriodHistogram::ADD(double US) {
  auto bin = static_cast<std::size_t>(std::max(0.0, US / BIN_US));
  ++COUNT[std::min(bin, BINS - 1)];
}

PulseDecoder::PulseDecoder(std::uint32_t RATE, BlockSink& SINK, PeriodHistogram* HISTOGRAM)
    : sink_(SINK),
      histogram_(HISTOGRAM),
      rate_(RATE),
      nominal_unit_(static_cast<double>(RATE) / SAMPLE_RATE),
      release_(1.0 / (RATE * LEVEL_RELEASE_SECONDS)) {}

// Inline, as CROSSING is: a half period in a block, nearly every crossing of
// a recording, costs a few operations and should not cost a call.
inline void PulseDecoder::BIT_HALF(double LENGTH, double START, double END) {
  if (!have_first_half_) {
    have_first_half_ = true;
    first_half_ = LENGTH;
    bit_start_ = START;
    return;
  }
  have_first_half_ = false;
  double period = first_half_ + LENGTH;
  if (period < BIT_MIN * unit_ || period > BIT_MAX * unit_) {
    GLITCH(bit_start_, period);
    return;
  }
  if (histogram_ != nullptr) histogram_->ADD(period / rate_ * 1e6);
  bool one = period < BIT_THRESHOLD * unit_;
  // A margin of a whole half gap or more counts as 1: only a doubtful bit's
  // margin costs a division, and this runs for every bit.
  const double gap = HALF_BIT_GAP * unit_, distance = std::abs(period - BIT_THRESHOLD * unit_);
  const float margin = distance >= gap ? 1.0f : static_cast<float>(distance / gap);
  // The tape's speed drifts slowly; every bit tells how long a nominal
  // sample is now.
  unit_ += (period / (one ? NOMINAL_BT1 : NOMINAL_BT0) - unit_) * DRIFT_FOLLOW;
  // The speed once a byte's worth of bits, which is as often as it is shown.
  if (++speed_bits_ == 8) {
    speed_bits_ = 0;
    sink_.BLOCK_SPEED(100 * nominal_unit_ / unit_);
  }
  if (!sink_.BIT({one, margin, FIRST_SAMPLE(bit_start_), FIRST_SAMPLE(END)})) {
    state_ = State::HUNT;
    RESET_RUN();
  }
}

// A period that is no bit: the end of the block's signal when it lasts
// longer than a glitch can, else the sink's to judge.
void PulseDecoder::GLITCH(double AT, double PERIOD) {
  if (PERIOD > MAX_GLITCH_SECONDS * rate_) {
    LOST(AT);
    return;
  }
  if (sink_.GLITCH(FIRST_SAMPLE(AT))) {
    realign_ = true;
    return;
  }
  state_ = State::HUNT;
  RESET_RUN();
}

// SIGN is the direction of the new edge; the half that ended had the other.
inline void PulseDecoder::CROSSING(double T, int SIGN) {
  if (have_crossing_) {
    if (state_ == State::BITS) {
      // After a glitch, a half of the other sign than the block's first
      // halves is the end of a pulse whose start was lost.
      if (!realign_ || -SIGN == sync_sign_) {
        realign_ = false;
        BIT_HALF(T - last_crossing_, last_crossing_, T);
      }
    } else {
      LEAD_HALF(T - last_crossing_, -SIGN, last_crossing_);
    }
  }
  last_crossing_ = T;
  have_crossing_ = true;
}

// The level trackers move by whole pieces counted from the recording's
// start, whatever the blocks the samples come in: a piece cut by the end of a
// block waits for the rest, so any cut of a recording reads the same.
void PulseDecoder::FEED(std::span<const float> SAMPLES) {
  if (waiting_ > 0) {
    std::size_t n = std::min(LEVEL_PIECE - waiting_, SAMPLES.size());
    std::copy_n(SAMPLES.begin(), n, waiting_piece_.begin() + static_cast<std::ptrdiff_t>(waiting_));
    waiting_ += n;
    SAMPLES = SAMPLES.subspan(n);
    if (waiting_ < LEVEL_PIECE) return;
    waiting_ = 0;
    FEED_PIECES(waiting_piece_);
  }
  std::size_t whole = SAMPLES.size() / LEVEL_PIECE * LEVEL_PIECE;
  if (whole > 0) FEED_PIECES(SAMPLES.first(whole));
  waiting_ = SAMPLES.size() - whole;
  std::copy(SAMPLES.begin() + static_cast<std::ptrdiff_t>(whole), SAMPLES.end(),
            waiting_piece_.begin());
}

void PulseDecoder::FEED_PIECES(std::span<const float> SAMPLES) {
  // The level trackers move once per piece of LEVEL_PIECE samples: they
  // change slowly anyway, and so the samples between crossings need nothing
  // but one comparison each.
  const auto release = static_cast<float>(release_ * LEVEL_PIECE);
  const std::int64_t base = index_;  // the index of SAMPLES[0] in the recording
  bool high = high_;
  // In registers through the loop, not in the object: the calls out of it
  // would otherwise make every piece store and load them.
  float pos_peak = pos_peak_, neg_peak = neg_peak_;
  // The sample at index K of the recording, from this span or the end of the
  // one before.
  auto sample_at = [&](std::int64_t K, float& X) {
    if (K >= base) {
      X = SAMPLES[static_cast<std::size_t>(K - base)];
      return true;
    }
    auto back = static_cast<std::size_t>(base - K);
    if (back > history_size_) return false;
    X = history_[HISTORY - back];
    return true;
  };
  for (std::size_t from = 0; from < SAMPLES.size(); from += LEVEL_PIECE) {
    auto piece = SAMPLES.subspan(from, std::min(LEVEL_PIECE, SAMPLES.size() - from));
    auto [top, bottom] = EXTREMES(piece);
    // Peaks that follow the signal at once and fall back slowly: their
    // middle is the DC level, their distance the amplitude.
    float centre = (top + bottom) * 0.5f;
    pos_peak = top > pos_peak ? top : pos_peak + (centre - pos_peak) * release;
    neg_peak = bottom < neg_peak ? bottom : neg_peak + (centre - neg_peak) * release;
    const float mid = (pos_peak + neg_peak) * 0.5f;
    const float h = std::max((pos_peak - neg_peak) * 0.5f * HYSTERESIS, MIN_HYSTERESIS);
    // The crossing time is taken where the signal passes half the
    // hysteresis, on the side it leaves: the same offset on rising and
    // falling edges, so full periods come out exact.
    const float level = 0.5f * h;
    const std::size_t end = from + piece.size();
    std::size_t j = from;
    while (true) {
      // Up to the sample beyond the hysteresis on the other side.
      if (high) {
        const float limit = mid - h;
        j = FIRST_PASSING(SAMPLES, j, end, [limit](float X) { return !(X >= limit); });
      } else {
        const float limit = mid + h;
        j = FIRST_PASSING(SAMPLES, j, end, [limit](float X) { return !(X <= limit); });
      }
      if (j == end) break;
      // Then back to the last sample short of the crossing level. Mirrored
      // while high, so that one test serves both directions; by a flip of the
      // sign, which is quicker on the way to the crossing time than a
      // multiplication by -1 and gives the same value.
      const auto mirror = [flip = high](float V) { return flip ? -V : V; };
      const std::int64_t at = base + static_cast<std::int64_t>(j);
      auto t = static_cast<double>(at);
      float after = mirror(SAMPLES[j] - mid);
      for (std::int64_t k = at - 1; k >= at - static_cast<std::int64_t>(HISTORY); --k) {
        float x = 0;
        if (!sample_at(k, x)) break;
        float y = mirror(x - mid);
        if (y <= level) {
          t = static_cast<double>(k) +
              std::clamp(static_cast<double>((level - y) / (after - y)), 0.0, 0.999);
          break;
        }
        after = y;
      }
      high = !high;
      CROSSING(t, high ? 1 : -1);
      ++j;
    }
  }
  index_ = base + static_cast<std::int64_t>(SAMPLES.size());
  high_ = high;
  pos_peak_ = pos_peak;
  neg_peak_ = neg_peak;
  std::size_t n = std::min(SAMPLES.size(), HISTORY);
  std::copy(history_.begin() + static_cast<std::ptrdiff_t>(n), history_.end(), history_.begin());
  std::copy(SAMPLES.end() - static_cast<std::ptrdiff_t>(n), SAMPLES.end(),
            history_.end() - static_cast<std::ptrdiff_t>(n));
  history_size_ = std::min(HISTORY, history_size_ + n);
}

void PulseDecoder::FINISH() {
  if (waiting_ > 0) FEED_PIECES(std::span(waiting_piece_).first(waiting_));
  waiting_ = 0;
  if (state_ == State::BITS) LOST(have_crossing_ ? last_crossing_ : static_cast<double>(index_));
  state_ = State::HUNT;
  RESET_RUN();
}

void PulseDecoder::RESET_RUN() {
  run_halves_ = 0;
  run_mean_ = 0;
}

void PulseDecoder::LOST(double AT) {
  sink_.BLOCK_SPEED(100 * nominal_unit_ / unit_);
  sink_.BLOCK_LOST(FIRST_SAMPLE(AT));
  state_ = State::HUNT;
  RESET_RUN();
}

// Lead pulses have equal periods; their halves need not be equal (DC,
// filtering, resampling), so each half is judged with the one before it.
void PulseDecoder::HUNT(double LENGTH, int SIGN, double START) {
  if (run_halves_ >= 2 && std::abs(previous_half_ + LENGTH - run_mean_) <=
                              std::max(LEAD_TOLERANCE * run_mean_, MIN_LEAD_TOLERANCE)) {
    ++run_halves_;
    double period = previous_half_ + LENGTH;
    run_mean_ += (period - run_mean_) / static_cast<double>(std::min(run_halves_, LEAD_AVERAGE));
    if (histogram_ != nullptr && run_halves_ % 2 == 0) histogram_->ADD(period / rate_ * 1e6);
    previous_half_ = LENGTH;
    return;
  }
  double half_mean = run_mean_ / 2;
  if (run_halves_ >= MIN_LEAD_HALVES && LENGTH >= SYNC_MIN_RATIO * half_mean &&
      LENGTH <= SYNC_MAX_RATIO * half_mean) {
    state_ = State::SYNC2;
    sync_first_ = LENGTH;
    sync_sign_ = SIGN;
    sync_start_ = START;
    return;
  }
  if (run_halves_ == 1 && LENGTH < 2 * previous_half_ && previous_half_ < 2 * LENGTH) {
    // The second half of a possible lead: its first period.
    run_halves_ = 2;
    run_mean_ = previous_half_ + LENGTH;
    previous_half_ = LENGTH;
    return;
  }
  run_halves_ = 1;
  run_mean_ = 0;
  run_start_ = START;
  previous_half_ = LENGTH;
}

// The lead-in and the sync: rare next to the bits, kept out of the sample loop.
void PulseDecoder::LEAD_HALF(double LENGTH, int SIGN, double START) {
  if (state_ == State::HUNT) {
    HUNT(LENGTH, SIGN, START);
    return;
  }
  if (LENGTH >= SYNC_MIN_RATIO * run_mean_ / 2 && LENGTH <= SYNC_MAX_RATIO * run_mean_ / 2) {
    unit_ = run_mean_ / NOMINAL_PRE;
    BlockStart s;
    s.LEAD_START = FIRST_SAMPLE(run_start_);
    s.LEAD_PULSES = run_halves_ / 2;
    s.SYNC = FIRST_SAMPLE(sync_start_);
    s.SPEED = 100 * nominal_unit_ / unit_;
    s.INVERTED = sync_sign_ < 0;
    if (histogram_ != nullptr) {
      histogram_->ADD((sync_first_ + LENGTH) / rate_ * 1e6);
      histogram_->UNIT_US_SUM += unit_ / rate_ * 1e6;
      ++histogram_->BLOCKS;
    }
    sink_.BLOCK_START(s);
    state_ = State::BITS;
    have_first_half_ = false;
    realign_ = false;
    speed_bits_ = 7;
    return;
  }
  // Not a sync after all: the lead, if any, starts again here.
  state_ = State::HUNT;
  RESET_RUN();
  HUNT(sync_first_, sync_sign_, sync_start_);
  HUNT(LENGTH, SIGN, START);
}
