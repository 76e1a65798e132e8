#include "scan/decode/pulse_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr double LEAD_TOLERANCE = 0.08;  // of the period: a 1 bit is 11 % shorter
// In samples: at low sample rates a period is only a few samples long, and
// the crossings of a resampled signal jitter by about one.
constexpr double MIN_LEAD_TOLERANCE = 1.0;
constexpr std::size_t MIN_LEAD_HALVES = 200;
// A lead's period lies within this factor of the nominal one either way.
// Far from it, a run of even halves is no tape's but noise: a lossy
// codec's ripple in a gap runs to hundreds of halves of a sample or two.
constexpr double LEAD_SPEED_RANGE = 2;
// A run of this many halves is taken for a lead, and a period or two out of
// step no longer ends it; but so many in a row do.
constexpr std::size_t LOCK_HALVES = 16;
constexpr std::size_t MAX_LEAD_MISSES = 2;
// Halves after a lead within which its sync must begin.
constexpr std::size_t SYNC_SEEK_HALVES = 3;
// Of a lead's half: a half after the lead this much longer is the sync's
// first, however short a capture's high-pass has made it (12 samples of 17
// where a line cuts at 500 Hz, against a lead's 9 that noise moves by a
// sample). Then the sync's period needs only to be well longer than a
// lead's: noise takes as much off the sync's second half. A half no longer
// is the lead's, whatever follows it: the sync's long half after it starts
// the sync.
constexpr double LONG_SYNC_HALF = 1.15;
constexpr double LONG_FIRST_SYNC_RATIO = 1.35;
constexpr std::size_t LEAD_AVERAGE = 128;  // periods the lead's mean follows
constexpr double DRIFT_FOLLOW = 1.0 / 64;  // per bit
constexpr double PHASE_MEMORY = 0.5;       // of a period's error, carried to the next
constexpr double SHAPE_FOLLOW = 1.0 / 32;  // per bit of its kind
// A half in a block this many times a 0 bit's holds a pair of crossings that
// noise kept from passing the hysteresis: three halves at least.
constexpr double MERGED_HALF = 1.8;
// Per bit: the speed a doubtful bit's pair is measured by follows flutter
// more closely than the one the thresholds use.
constexpr double PAIR_SPEED_FOLLOW = 1.0 / 32;
// A doubtful bit's start moved by noise counts as this many of its pair's
// crossings moved as far: the start is where the last bit's error put it,
// and that is known only so well.
constexpr double START_WEIGHT = 6;
// The largest difference between the costs of a clean bit's two readings,
// in half gaps squared: 8.1 for a 0 then a 0, of which a 1 moves every
// crossing; 4.4 for a 0 then a 1, whose last crossing it leaves in place.
constexpr double PAIR_SPREAD = 8.1;
// Of the shortest half, that of a 1 bit: a half shorter is spurious.
constexpr double SPURIOUS_HALF = 0.45;
constexpr double MIN_SPURIOUS_SAMPLES = 2;
// A 1 bit's half at least this long, a half tells a doubtful period's value.
constexpr double MIN_TIE_BREAK_SAMPLES = 4;
// Longer than this without a bit, a block's signal has ended: a dropout
// lasts some tens of milliseconds, the silence after a block half a second.
constexpr double MAX_GLITCH_SECONDS = 0.1;

// R < 1 ? R : 1, without a branch where the compiler would make one.
double AT_MOST_ONE(double R) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(R), _mm_set_sd(1.0)));
#else
  return R < 1 ? R : 1;
#endif
}

SamplePos FIRST_SAMPLE(double T) {
  // Crossing times are never negative: truncation is the floor, without a
  // call to the library's.
  return static_cast<SamplePos>(T) + 1;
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
      longest_spurious_(SPURIOUS_HALF * BT1_HALF * nominal_unit_ / BIT_MIN * NOMINAL_BT1) {}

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
  const Period now{first_half_ + LENGTH, first_half_, bit_start_, END};
  // The first bit follows the sync's long pulse, whose end a high-pass
  // carries into the bit's first half: up to a sync's length is a bit's.
  const double longest = (first_bit_ ? NOMINAL_SYN : BIT_MAX) * unit_;
  first_bit_ = false;
  if (now.MEASURED < BIT_MIN * unit_ || now.MEASURED > longest) {
    if (have_pending_ && !DECIDE(nullptr)) return;
    carried_ = 0;
    GLITCH(bit_start_, now.MEASURED);
    return;
  }
  if (histogram_ != nullptr) histogram_->ADD(now.MEASURED / rate_ * 1e6);
  if (have_pending_ && !DECIDE(&now)) return;
  pending_ = now;
  have_pending_ = true;
}

// The squared distance of a bit's crossings, and those of the bit after it,
// from where a 1 or a 0 (FIRST), then a 1 or a 0 (SECOND) would put them.
// Positions are from the bit's start as the last bit's error places it;
// noise moves a middle crossing as much as an end, so all four count alike.
// The start may itself be the crossing noise moved: each reading is fitted
// with the start moved too, a move counting as START_WEIGHT crossings
// moved as far (the least over D of the sum of (R + D)^2, plus
// START_WEIGHT D^2).
inline double PulseDecoder::PAIR_COST(const Period& P, const Period& NEXT, double SHIFT,
                                      std::size_t FIRST, std::size_t SECOND) const {
  const double first = shapes_[last_one_ ? 1 : 0][FIRST] * pair_unit_;
  const double second = shapes_[FIRST][SECOND] * pair_unit_;
  const double middle = P.FIRST_HALF + SHIFT - (first + asymmetry_) / 2;
  const double end = P.MEASURED + SHIFT - first;
  const double next_middle = end + NEXT.FIRST_HALF - (second + asymmetry_) / 2;
  const double next_end = end + NEXT.MEASURED - second;
  const double squares =
      (middle * middle + next_middle * next_middle) + end * end + next_end * next_end;
  const double sum = (middle + next_middle) + (end + next_end);
  return squares - sum * sum / (4 + START_WEIGHT);
}

// The bit whose period is pending, with the one measured after it (NEXT),
// where there is one. Returns false when the sink has closed the block.
bool PulseDecoder::DECIDE(const Period* NEXT) {
  have_pending_ = false;
  const Period& p = pending_;
  // A crossing that noise moves late lengthens one period and shortens the
  // next by as much: part of each period's error counts against the next.
  const double shift = PHASE_MEMORY * carried_;
  double period = p.MEASURED + shift;
  // A band-limited capture lengthens or shortens a pulse by what came before
  // it: the 1/0 threshold lies between the lengths a 1 and a 0 have had
  // after a bit like the last.
  const std::array<double, 2>& shape = shapes_[last_one_ ? 1 : 0];
  const double threshold = (shape[0] + shape[1]) / 2 * unit_;
  const double gap = (shape[0] - shape[1]) / 2 * unit_;
  // Where the period is in doubt, its end may be what noise moved; the first
  // half, twice over (less the halves' usual difference), does not end there.
  // (At low sample rates a half is too few samples long to tell.)
  const bool doubtful =
      BT1_HALF * unit_ >= MIN_TIE_BREAK_SAMPLES && std::abs(period - threshold) < WEAK_MARGIN * gap;
  if (doubtful) period = (period + 2 * p.FIRST_HALF - asymmetry_) / 2;
  asymmetry_ += (p.FIRST_HALF - (p.MEASURED - p.FIRST_HALF) - asymmetry_) * DRIFT_FOLLOW;
  bool one = period < threshold;
  // A margin of a whole half gap or more counts as 1. A clean bit lies a
  // half gap from the threshold, so a branch on that would go either way
  // at random: the division costs less.
  float margin = static_cast<float>(AT_MOST_ONE(std::abs(period - threshold) / gap));
  bool ties_next = false, next_if_other = false;
  float tie_margin = 1;
  if (doubtful && NEXT != nullptr) {
    // The crossing between this bit and the next, moved by noise, makes the
    // one long and the other short: the pair that fits all four crossings
    // best tells which this bit is.
    const double one_zero = PAIR_COST(p, *NEXT, shift, 1, 0),
                 one_one = PAIR_COST(p, *NEXT, shift, 1, 1),
                 zero_zero = PAIR_COST(p, *NEXT, shift, 0, 0),
                 zero_one = PAIR_COST(p, *NEXT, shift, 0, 1);
    const double as_one = std::min(one_zero, one_one), as_zero = std::min(zero_zero, zero_one);
    one = as_one < as_zero;
    // Its margin is the pair's, on the period's scale. The costs of a clean
    // bit's two readings differ by PAIR_SPREAD times the half gap squared or
    // less; so scaled, a bit is sure only when it is as sure as any clean one.
    margin =
        static_cast<float>(AT_MOST_ONE(std::abs(as_one - as_zero) / (PAIR_SPREAD * gap * gap)));
    // The next bit as this one's other reading would have it: where that
    // differs from how the next bit is read, the two stand or fall together.
    ties_next = true;
    next_if_other = one ? zero_one < zero_zero : one_one < one_zero;
    tie_margin = margin;
  }
  const bool tied = tied_ && one != tied_reading_;
  if (tied) margin = std::min(margin, tied_margin_);
  tied_ = ties_next;
  tied_reading_ = next_if_other;
  tied_margin_ = tie_margin;
  // The tape's speed drifts slowly; every bit tells how long a nominal
  // sample is now.
  unit_ += (p.MEASURED * (one ? 1 / NOMINAL_BT1 : 1 / NOMINAL_BT0) - unit_) * DRIFT_FOLLOW;
  pair_unit_ += (p.MEASURED / shape[one ? 1 : 0] - pair_unit_) * PAIR_SPEED_FOLLOW;
  double& learnt = shapes_[last_one_ ? 1 : 0][one ? 1 : 0];
  carried_ = std::clamp(period - learnt * unit_, -gap, gap);
  // In nominal samples by the speed before this bit's, whose reciprocal was
  // ready while the bit was read.
  learnt = std::clamp(learnt + (p.MEASURED * per_unit_ - learnt) * SHAPE_FOLLOW,
                      one ? NOMINAL_BT1 * 0.8 : BIT_THRESHOLD + 1,
                      one ? BIT_THRESHOLD - 1 : NOMINAL_BT0 * 1.2);
  last_one_ = one;
  per_unit_ = 1 / unit_;
  // The speed once a byte's worth of bits, which is as often as it is shown.
  if (++speed_bits_ == 8) {
    speed_bits_ = 0;
    sink_.BLOCK_SPEED(100 * nominal_unit_ / unit_);
  }
  if (!sink_.BIT({one, margin, FIRST_SAMPLE(p.START), FIRST_SAMPLE(p.END), tied})) {
    state_ = State::HUNT;
    RESET_RUN();
    return false;
  }
  return true;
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
// A half far too short to be one, between two that are not shorter, is a
// spurious pair of crossings (a click, a codec's ripple) inside one half:
// the three are one. So halves are passed on two late. Not in a block where
// the three would be longer than a half can be: there a codec has smeared
// a crossing, and the sliver is what is left of a half.
inline void PulseDecoder::CROSSING(Waiting& W, double T, int SIGN) {
  // The half from T on has the sign of the edge at T: halves alternate,
  // except across a silence, whose end may go either way.
  W.LAST = T;
  W.ANY = true;
  if (W.COUNT < 3) {
    (W.COUNT == 0 ? W.T0 : W.COUNT == 1 ? W.T1 : W.T2) = T;
    (W.COUNT == 0 ? W.SIGN0 : W.COUNT == 1 ? W.SIGN1 : W.SIGN2) = SIGN;
    ++W.COUNT;
    return;
  }
  const double first = W.T1 - W.T0, middle = W.T2 - W.T1, last = T - W.T2;
  if (middle < longest_spurious_ && middle < SHORTEST_HALF() && !(last < middle) &&
      !(state_ == State::BITS && first + middle + last > MERGED_HALF * BT0_HALF * unit_)) {
    W.T1 = T;
    W.SIGN1 = SIGN;
    W.COUNT = 2;
    return;
  }
  HALF(first, W.T0, W.T1, W.SIGN0);
  W.T0 = W.T1;
  W.T1 = W.T2;
  W.T2 = T;
  W.SIGN0 = W.SIGN1;
  W.SIGN1 = W.SIGN2;
  W.SIGN2 = SIGN;
}

// Shorter than this, a half is spurious: well under the shortest, that of a
// 1 bit, once the speed is known.
inline double PulseDecoder::SHORTEST_HALF() const {
  const double shortest = state_ == State::BITS        ? BT1_HALF * unit_
                          : run_halves_ >= LOCK_HALVES ? run_mean_ / 2 * NOMINAL_BT1 / NOMINAL_PRE
                                                       : 0;
  // At low sample rates a half is only a few samples long, and the
  // crossings' own jitter makes some far shorter.
  return shortest >= MIN_SPURIOUS_SAMPLES / SPURIOUS_HALF ? SPURIOUS_HALF * shortest : 0;
}

inline void PulseDecoder::HALF(double LENGTH, double START, double END, int SIGN) {
  if (state_ == State::BITS) {
    // After a glitch, a half of the other sign than the block's first
    // halves is the end of a pulse whose start was lost.
    if (!realign_ || SIGN == sync_sign_) {
      realign_ = false;
      BIT_HALF(LENGTH, START, END);
    }
  } else {
    LEAD_HALF(LENGTH, SIGN, START);
  }
}

void PulseDecoder::READ(const Crossings& STRETCH) {
  Waiting w = waiting_;
  for (const Crossing& c : STRETCH.FOUND) {
    const double t = c.TIME(STRETCH.BASE);
    const int sign = c.HIGH != 0 ? -1 : 1;
    if (state_ == State::BITS && w.ANY && t - w.LAST > MERGED_HALF * BT0_HALF * unit_) {
      const Missed missed = SPLIT(STRETCH.SAMPLES.data(), STRETCH.BASE, w.LAST, t, c.HIGH != 0);
      if (missed.FOUND) {
        CROSSING(w, missed.DOWN, sign);
        CROSSING(w, missed.UP, -sign);
      }
    }
    CROSSING(w, t, sign);
  }
  waiting_ = w;
  end_ = STRETCH.END;
}

void PulseDecoder::FINISH() {
  const Waiting& w = waiting_;
  const std::array<double, 3> t = {w.T0, w.T1, w.T2};
  const std::array<int, 3> sign = {w.SIGN0, w.SIGN1, w.SIGN2};
  for (std::size_t i = 0; i + 1 < w.COUNT; ++i)
    HALF(t[i + 1] - t[i], t[i], t[i + 1], sign[i]);
  // A recording trimmed right after a block's last bit ends inside that
  // bit's second half, before the crossing that closes it can be seen: the
  // half is taken as long as the first half gives it, where what came of it
  // is at least half that and not so long as to be a silence.
  if (state_ == State::BITS && have_first_half_ && w.ANY) {
    const double second = first_half_ - asymmetry_;
    const double ran = static_cast<double>(end_) - w.LAST;
    if (ran >= second / 2 && ran <= second * 3 / 2) BIT_HALF(second, w.LAST, w.LAST + second);
  }
  if (state_ == State::BITS) LOST(w.ANY ? w.LAST : static_cast<double>(end_));
  waiting_.COUNT = 0;
  state_ = State::HUNT;
  RESET_RUN();
}

// A half too long for a block's, from the LAST crossing to T: noise may
// have kept a weak half of the other sign from passing the hysteresis.
// Where the signal crossed zero and back inside it, those are the two
// crossings missed.
PulseDecoder::Missed PulseDecoder::SPLIT(const float* X, std::int64_t BASE, double LAST, double T,
                                         bool HIGH) const {
  const std::int64_t first = FIRST_SAMPLE(LAST), last = FIRST_SAMPLE(T) - 1;
  if (first <= BASE) return {};
  const auto value = [&](std::int64_t I) { return HIGH ? X[I - BASE] : -X[I - BASE]; };
  std::int64_t dip = first;
  for (std::int64_t i = first + 1; i <= last; ++i)
    if (value(i) < value(dip)) dip = i;
  if (!(value(dip) < 0)) return {};
  std::int64_t down = dip, up = dip;
  while (down > first && value(down - 1) < 0)
    --down;
  while (up < last && value(up + 1) < 0)
    ++up;
  if (down == first || up == last) return {};
  const auto zero_between = [&](std::int64_t I) {
    return static_cast<double>(I) + value(I) / (value(I) - value(I + 1));
  };
  return {true, zero_between(down - 1), zero_between(up)};
}

void PulseDecoder::RESET_RUN() {
  run_halves_ = 0;
  run_misses_ = 0;
  run_mean_ = 0;
}

void PulseDecoder::LOST(double AT) {
  if (have_pending_ && !DECIDE(nullptr)) return;
  sink_.BLOCK_SPEED(100 * nominal_unit_ / unit_);
  sink_.BLOCK_LOST(FIRST_SAMPLE(AT));
  state_ = State::HUNT;
  RESET_RUN();
}

// A lead's period at a speed a tape can have been played at.
bool PulseDecoder::LEAD_LIKE(double PERIOD) const {
  const double nominal = NOMINAL_PRE * nominal_unit_;
  return PERIOD >= nominal / LEAD_SPEED_RANGE && PERIOD <= nominal * LEAD_SPEED_RANGE;
}

// Lead pulses have equal periods; their halves need not be equal (DC,
// filtering, resampling), so each half is judged with the one before it.
void PulseDecoder::HUNT(double LENGTH, int SIGN, double START) {
  if (run_halves_ >= 2 && std::abs(previous_half_ + LENGTH - run_mean_) <=
                              std::max(LEAD_TOLERANCE * run_mean_, MIN_LEAD_TOLERANCE)) {
    ++run_halves_;
    run_misses_ = 0;
    double period = previous_half_ + LENGTH;
    run_mean_ += (period - run_mean_) / static_cast<double>(std::min(run_halves_, LEAD_AVERAGE));
    if (histogram_ != nullptr && run_halves_ % 2 == 0) histogram_->ADD(period / rate_ * 1e6);
    previous_half_ = LENGTH;
    return;
  }
  if (run_halves_ >= MIN_LEAD_HALVES && LEAD_LIKE(run_mean_)) {
    // The end of a lead long enough: the sync should follow within a few
    // halves, the first of them perhaps stretched by the filters of the
    // capture.
    state_ = State::SYNC_SEEK;
    // Noise can move the crossing inside the sync so far that its first half
    // passes for a lead's: then that half and this one are the sync. (At low
    // sample rates a lead's last half and a sync's first come as close to a
    // sync's length by the crossings' own jitter.)
    if (run_mean_ / NOMINAL_PRE * BT1_HALF >= MIN_TIE_BREAK_SAMPLES) {
      SYNC_FIRST(previous_half_, -SIGN, START - previous_half_);
      if (SYNC(LENGTH)) return;
    }
    seek_halves_ = 1;
    SYNC_FIRST(LENGTH, SIGN, START);
    return;
  }
  if (run_halves_ >= LOCK_HALVES && run_misses_ < MAX_LEAD_MISSES) {
    // Locked on a lead: a crossing that noise has moved spoils a period or
    // two, not the lead.
    ++run_misses_;
    previous_half_ = LENGTH;
    return;
  }
  if (run_halves_ == 1 && LENGTH < 2 * previous_half_ && previous_half_ < 2 * LENGTH &&
      LEAD_LIKE(previous_half_ + LENGTH)) {
    // The second half of a possible lead: its first period.
    run_halves_ = 2;
    run_mean_ = previous_half_ + LENGTH;
    previous_half_ = LENGTH;
    return;
  }
  run_halves_ = 1;
  run_misses_ = 0;
  run_mean_ = 0;
  run_start_ = START;
  previous_half_ = LENGTH;
}

// The half of LENGTH, SIGN and START may be a sync's first.
void PulseDecoder::SYNC_FIRST(double LENGTH, int SIGN, double START) {
  sync_first_ = LENGTH;
  sync_sign_ = SIGN;
  sync_start_ = START;
}

// Whether the half after the one in sync_first_, of LENGTH, ends a sync;
// if so, the block's bits begin.
bool PulseDecoder::SYNC(double LENGTH) {
  // The sync is one long pulse: judged whole, since a capture's filters
  // shift the crossing between its halves, and that before it. With a first
  // half no lead's can be, it may be far shorter than halfway from a 0 bit
  // to a sync. (At low sample rates a half is too few samples long to tell.)
  const double ratio = (sync_first_ + LENGTH) / run_mean_;
  const bool long_first = run_mean_ / NOMINAL_PRE * BT1_HALF >= MIN_TIE_BREAK_SAMPLES &&
                          sync_first_ > LONG_SYNC_HALF * run_mean_ / 2;
  const double least = long_first ? LONG_FIRST_SYNC_RATIO : SYNC_MIN_RATIO;
  if (ratio >= least && ratio <= SYNC_MAX_RATIO) {
    unit_ = run_mean_ / NOMINAL_PRE;
    pair_unit_ = unit_;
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
    have_pending_ = false;
    first_bit_ = true;
    realign_ = false;
    carried_ = 0;
    tied_ = false;
    asymmetry_ = 0;
    shapes_ = {{{NOMINAL_BT0, NOMINAL_BT1}, {NOMINAL_BT0, NOMINAL_BT1}}};
    per_unit_ = 1 / unit_;
    last_one_ = false;
    speed_bits_ = 7;
    return true;
  }
  return false;
}

// The lead-in and the sync: rare next to the bits, kept out of the sample loop.
void PulseDecoder::LEAD_HALF(double LENGTH, int SIGN, double START) {
  if (state_ == State::HUNT) {
    HUNT(LENGTH, SIGN, START);
    return;
  }
  if (SYNC(LENGTH)) return;
  if (++seek_halves_ <= SYNC_SEEK_HALVES) {
    SYNC_FIRST(LENGTH, SIGN, START);
    return;
  }
  // Not a sync after all: the lead goes on, spoilt here by noise, or
  // starts again.
  state_ = State::HUNT;
  run_misses_ = MAX_LEAD_MISSES - 1;
  previous_half_ = sync_first_;
  HUNT(LENGTH, SIGN, START);
}
