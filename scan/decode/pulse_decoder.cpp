#include "scan/decode/pulse_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tapescan {

namespace {

constexpr double kLeadTolerance = 0.08;  // of the period: a 1 bit is 11 % shorter
// In samples: at low sample rates a period is only a few samples long, and
// the crossings of a resampled signal jitter by about one.
constexpr double kMinLeadTolerance = 1.0;
constexpr std::size_t kMinLeadHalves = 200;
// A lead's period lies within this factor of the nominal one either way.
// Far from it, a run of even halves is no tape's but noise: a lossy
// codec's ripple in a gap runs to hundreds of halves of a sample or two.
constexpr double kLeadSpeedRange = 2;
// A run of this many halves is taken for a lead, and a period or two out of
// step no longer ends it; but so many in a row do.
constexpr std::size_t kLockHalves = 16;
constexpr std::size_t kMaxLeadMisses = 2;
// Halves after a lead within which its sync must begin.
constexpr std::size_t kSyncSeekHalves = 3;
// Of a lead's half: a half after the lead this much longer is the sync's
// first, however short a capture's high-pass has made it (12 samples of 17
// where a line cuts at 500 Hz, against a lead's 9 that noise moves by a
// sample). Then the sync's period needs only to be well longer than a
// lead's: noise takes as much off the sync's second half. A half no longer
// is the lead's, whatever follows it: the sync's long half after it starts
// the sync.
constexpr double kLongSyncHalf = 1.15;
constexpr double kLongFirstSyncRatio = 1.35;
constexpr std::size_t kLeadAverage = 128;  // periods the lead's mean follows
// Per half: what a lead's next period is judged by, and a block's first
// bits by, follows flutter (a speed swing of several percent in a few
// milliseconds) more closely than the mean.
constexpr double kLeadFollow = 1.0 / 32;
constexpr double kDriftFollow = 1.0 / 64;  // per bit
constexpr double kPhaseMemory = 0.5;       // of a period's error, carried to the next
// Per bit: the speed the 1/0 threshold is measured by, and the rate it is
// changing at, followed closely enough to keep up with flutter of 8 Hz
// (an eighth of a second is some 300 bits); a bit's error moves the speed
// and its rate, so that the speed follows a steady swing with little lag
// and noise on one bit moves it little.
constexpr double kTrackFollow = 1.0 / 20;
constexpr double kTrackRateFollow = 1.0 / 500;
constexpr double kShapeFollow = 1.0 / 32;  // per bit of its kind
// A half in a block this many times a 0 bit's holds a pair of crossings that
// noise kept from passing the hysteresis: three halves at least.
constexpr double kMergedHalf = 1.8;
// Per bit: the speed a doubtful bit's pair is measured by follows flutter
// more closely than the one the thresholds use.
constexpr double kPairSpeedFollow = 1.0 / 32;
// A doubtful bit's start moved by noise counts as this many of its pair's
// crossings moved as far: the start is where the last bit's error put it,
// and that is known only so well.
constexpr double kStartWeight = 6;
// The largest difference between the costs of a clean bit's two readings,
// in half gaps squared: 8.1 for a 0 then a 0, of which a 1 moves every
// crossing; 4.4 for a 0 then a 1, whose last crossing it leaves in place.
constexpr double kPairSpread = 8.1;
// Where a bit in doubt is weighed by its samples too: the starts each
// reading is fitted at, in samples from where the bits before place it; the
// difference of a clean bit's two fits (in shares of the samples' energy)
// that counts as a margin of 1; and how much the fits count against the
// crossings' costs. Only a little: a sine is not quite what the channel
// makes of a 0 and a 1 side by side, and the fit leans to a 1 then a 0
// where a 0 then a 1 was written. A twentieth takes the most of the two on
// a noisy line and nothing yet from a lossy copy, whose waveform a codec
// has reshaped: at a tenth an MP3 reads at fewer starts.
constexpr std::array<double, 3> kFitMoves = {-0.5, 0, 0.5};
constexpr double kFitSpread = 0.3;
constexpr double kFitWeight = 0.05;
// That start follows the bits' lengths, drawn by this share toward each
// bit's crossing, and starts anew from the crossing where it lies further
// off than kClockSlip samples (the block's first bit, a glitch).
constexpr double kClockFollow = 0.25;
constexpr double kClockSlip = 4;
// Of the shortest half, that of a 1 bit: a half shorter is spurious.
constexpr double kSpuriousHalf = 0.45;
constexpr double kMinSpuriousSamples = 2;
// Of a lead's half: a half shorter, while a lead is read, is a click's.
constexpr double kSpuriousLeadHalf = 0.5;
// Of a lead's half: a spurious pair and the halves either side of it that
// make up no more than this are one half the pair split.
constexpr double kLeadMergedHalf = 1.5;
// A 1 bit's half at least this long, a half tells a doubtful period's value.
constexpr double kMinTieBreakSamples = 4;
// Longer than this without a bit, a block's signal has ended: a dropout
// lasts some tens of milliseconds, the silence after a block half a second.
constexpr double kMaxGlitchSeconds = 0.1;
// Per half outside a block: the level a block's lead-in is given follows
// its last halves, not the silence or noise before them.
constexpr float kLevelFollow = 1.0f / 32;

// r < 1 ? r : 1, without a branch where the compiler would make one.
double at_most_one(double r) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(r), _mm_set_sd(1.0)));
#else
  return r < 1 ? r : 1;
#endif
}

SamplePos first_sample(double t) {
  // Crossing times are never negative: truncation is the floor, without a
  // call to the library's.
  return static_cast<SamplePos>(t) + 1;
}

}  // namespace

void PeriodHistogram::add(double us) {
  auto bin = static_cast<std::size_t>(std::max(0.0, us / kBinUs));
  ++count[std::min(bin, kBins - 1)];
}

PulseDecoder::PulseDecoder(std::uint32_t rate, BlockSink& sink, PeriodHistogram* histogram,
                           bool weigh_samples)
    : sink_(sink),
      histogram_(histogram),
      weigh_samples_(weigh_samples),
      rate_(rate),
      nominal_unit_(static_cast<double>(rate) / SAMPLE_RATE),
      longest_spurious_(kSpuriousHalf * BT1_HALF * nominal_unit_ / kBitMin * kNominalBT1) {}

// Inline, as CROSSING is: a half period in a block, nearly every crossing of
// a recording, costs a few operations and should not cost a call.
inline void PulseDecoder::bit_half(double length, double start, double end) {
  if (!have_first_half_) {
    have_first_half_ = true;
    first_half_ = length;
    bit_start_ = start;
    return;
  }
  have_first_half_ = false;
  const Period now{first_half_ + length, first_half_, bit_start_, end};
  // The first bit follows the sync's long pulse, whose end a high-pass
  // carries into the bit's first half: up to a sync's length is a bit's.
  const double longest = (first_bit_ ? kNominalSyn : kBitMax) * unit_;
  first_bit_ = false;
  if (now.measured < kBitMin * unit_ || now.measured > longest) {
    if (have_pending_ && !decide(nullptr)) return;
    carried_ = 0;
    glitch(bit_start_, now.measured);
    return;
  }
  if (histogram_ != nullptr) histogram_->add(now.measured / rate_ * 1e6);
  if (have_pending_ && !decide(&now)) return;
  pending_ = now;
  have_pending_ = true;
}

// The squared distance of a bit's crossings, and those of the bit after it,
// from where a 1 or a 0 (FIRST), then a 1 or a 0 (SECOND) would put them.
// Positions are from the bit's start as the last bit's error places it;
// noise moves a middle crossing as much as an end, so all four count alike.
// The start may itself be the crossing noise moved: each reading is fitted
// with the start moved too, a move counting as kStartWeight crossings
// moved as far (the least over D of the sum of (R + D)^2, plus
// kStartWeight D^2).
inline double PulseDecoder::pair_cost(const Period& p, const Period& next, double shift,
                                      std::size_t first_in, std::size_t second_in) const {
  const double first = shapes_[last_one_ ? 1 : 0][first_in] * pair_unit_;
  const double second = shapes_[first_in][second_in] * pair_unit_;
  const double middle = p.first_half + shift - (first + asymmetry_) / 2;
  const double end = p.measured + shift - first;
  const double next_middle = end + next.first_half - (second + asymmetry_) / 2;
  const double next_end = end + next.measured - second;
  const double squares =
      (middle * middle + next_middle * next_middle) + end * end + next_end * next_end;
  const double sum = (middle + next_middle) + (end + next_end);
  return squares - sum * sum / (4 + kStartWeight);
}

// How well the filtered samples from START fit a 1 or a 0 (FIRST), then a 1
// or a 0 (SECOND), each period one cycle of a sine whose first half has the
// block's first sign: the share of the samples' energy the reading's best
// scaled shape takes, less than 0 where it fits upside down. Over a 1 and a
// 0's span for all four alike (two 1s run on into a period on the
// threshold). 0 where the samples are not at hand.
double PulseDecoder::pair_fit(double start, std::size_t first_in, std::size_t second_in) const {
  const double first = shapes_[last_one_ ? 1 : 0][first_in] * pair_unit_;
  const double second = shapes_[first_in][second_in] * pair_unit_;
  const double third = kBitThreshold * pair_unit_;
  const double span = (kNominalBT1 + kNominalBT0) * pair_unit_;
  const SamplePos from = first_sample(start), to = first_sample(start + span);
  const auto size = static_cast<SamplePos>(reading_.size());
  const bool in_stretch = from >= reading_base_ && to <= reading_base_ + size;
  const bool in_kept = from >= kept_end_ - static_cast<SamplePos>(kKept) && to <= kept_end_;
  if (from < 0 || (!in_stretch && !in_kept)) return 0;
  double along = 0, shape = 0, energy = 0;
  for (SamplePos i = from; i < to; ++i) {
    const double t = static_cast<double>(i) - start;
    const double phase = t < first ? t / first
                         : t < first + second ? (t - first) / second
                                              : (t - first - second) / third;
    const double s = first_sign_ * std::sin(2 * std::numbers::pi * phase);
    const double x = in_stretch ? reading_[static_cast<std::size_t>(i - reading_base_)]
                                : kept_[static_cast<std::size_t>(i) % kKept];
    along += x * s;
    shape += s * s;
    energy += x * x;
  }
  if (!(energy > 0) || !(shape > 0)) return 0;
  return along * std::abs(along) / (shape * energy);
}

void PulseDecoder::keep_samples(const Crossings& stretch) {
  const auto size = static_cast<SamplePos>(stretch.samples.size());
  const SamplePos from =
      std::max({kept_end_, stretch.base, stretch.base + size - static_cast<SamplePos>(kKept)});
  for (SamplePos i = from; i < stretch.base + size; ++i)
    kept_[static_cast<std::size_t>(i) % kKept] =
        stretch.samples[static_cast<std::size_t>(i - stretch.base)];
  kept_end_ = std::max(kept_end_, stretch.base + size);
}

// The bit whose period is pending, with the one measured after it (NEXT),
// where there is one. Returns false when the sink has closed the block.
bool PulseDecoder::decide(const Period* next) {
  have_pending_ = false;
  const Period& p = pending_;
  // A crossing that noise moves late lengthens one period and shortens the
  // next by as much: part of each period's error counts against the next.
  const double shift = kPhaseMemory * carried_;
  double period = p.measured + shift;
  // A band-limited capture lengthens or shortens a pulse by what came before
  // it: the 1/0 threshold lies between the lengths a 1 and a 0 have had
  // after a bit like the last.
  const std::array<double, 2>& shape = shapes_[last_one_ ? 1 : 0];
  const double threshold = (shape[0] + shape[1]) / 2 * track_;
  const double gap = (shape[0] - shape[1]) / 2 * track_;
  // Where the period is in doubt, its end may be what noise moved; the first
  // half, twice over (less the halves' usual difference), does not end there.
  // (At low sample rates a half is too few samples long to tell.)
  const bool doubtful =
      BT1_HALF * unit_ >= kMinTieBreakSamples && std::abs(period - threshold) < kWeakMargin * gap;
  if (doubtful) period = (period + 2 * p.first_half - asymmetry_) / 2;
  asymmetry_ += (p.first_half - (p.measured - p.first_half) - asymmetry_) * kDriftFollow;
  bool one = period < threshold;
  // A margin of a whole half gap or more counts as 1. A clean bit lies a
  // half gap from the threshold, so a branch on that would go either way
  // at random: the division costs less.
  float margin = static_cast<float>(at_most_one(std::abs(period - threshold) / gap));
  bool ties_next = false, next_if_other = false;
  float tie_margin = 1;
  // Where the samples weigh a bit, it starts where the bits before it put
  // its start, drawn a little toward where its crossing does.
  double clock_start = 0;
  if (weigh_samples_) {
    const double measured_start = p.start - shift;
    clock_start = std::abs(clock_ - measured_start) < kClockSlip
                      ? clock_ + (measured_start - clock_) * kClockFollow
                      : measured_start;
  }
  if (doubtful && next != nullptr) {
    // The crossing between this bit and the next, moved by noise, makes the
    // one long and the other short: the pair that fits all four crossings
    // best tells which this bit is.
    const double one_zero = pair_cost(p, *next, shift, 1, 0),
                 one_one = pair_cost(p, *next, shift, 1, 1),
                 zero_zero = pair_cost(p, *next, shift, 0, 0),
                 zero_one = pair_cost(p, *next, shift, 0, 1);
    const double as_one = std::min(one_zero, one_one), as_zero = std::min(zero_zero, zero_one);
    one = as_one < as_zero;
    // Its margin is the pair's, on the period's scale. The costs of a clean
    // bit's two readings differ by kPairSpread times the half gap squared or
    // less; so scaled, a bit is sure only when it is as sure as any clean one.
    margin =
        static_cast<float>(at_most_one(std::abs(as_one - as_zero) / (kPairSpread * gap * gap)));
    // The next bit as this one's other reading would have it: where that
    // differs from how the next bit is read, the two stand or fall together.
    ties_next = true;
    if (weigh_samples_) {
      // The samples hold more than the crossings do: each reading fitted
      // with its start moved a little, as the bits' lengths may have drifted.
      std::array<std::array<double, 2>, 2> fit{};
      for (std::size_t a = 0; a < 2; ++a)
        for (std::size_t b = 0; b < 2; ++b)
          for (double d : kFitMoves)
            fit[a][b] = std::max(fit[a][b], pair_fit(clock_start + d, a, b));
      const double fit_one = std::max(fit[1][0], fit[1][1]),
                   fit_zero = std::max(fit[0][0], fit[0][1]);
      if (fit_one > 0 || fit_zero > 0) {
        const double both = (as_zero - as_one) / (kPairSpread * gap * gap) +
                            kFitWeight * (fit_one - fit_zero) / kFitSpread;
        one = both > 0;
        margin = static_cast<float>(at_most_one(std::abs(both) / (1 + kFitWeight)));
      }
    }
    next_if_other = one ? zero_one < zero_zero : one_one < one_zero;
    tie_margin = margin;
  }
  if (weigh_samples_) clock_ = clock_start + shapes_[last_one_ ? 1 : 0][one ? 1 : 0] * pair_unit_;
  const bool tied = tied_ && one != tied_reading_;
  if (tied) margin = std::min(margin, tied_margin_);
  tied_ = ties_next;
  tied_reading_ = next_if_other;
  tied_margin_ = tie_margin;
  // Every bit tells how long a nominal sample is now: the drift shown and
  // the limits of a bit follow it slowly, the threshold closely. Not the
  // block's first bit, which the sync's long pulse before it lengthens.
  unit_ += (p.measured * (one ? 1 / kNominalBT1 : 1 / kNominalBT0) - unit_) * kDriftFollow;
  const double heard = p.measured / shape[one ? 1 : 0];
  if (tracking_) {
    const double error = heard - track_;
    track_rate_ += error * kTrackRateFollow;
    track_ += error * kTrackFollow + track_rate_;
  }
  tracking_ = true;
  pair_unit_ += (heard - pair_unit_) * kPairSpeedFollow;
  double& learnt = shapes_[last_one_ ? 1 : 0][one ? 1 : 0];
  carried_ = std::clamp(period - learnt * track_, -gap, gap);
  // In nominal samples by the speed before this bit's, whose reciprocal was
  // ready while the bit was read.
  learnt = std::clamp(learnt + (p.measured * per_unit_ - learnt) * kShapeFollow,
                      one ? kNominalBT1 * 0.8 : kBitThreshold + 1,
                      one ? kBitThreshold - 1 : kNominalBT0 * 1.2);
  last_one_ = one;
  per_unit_ = 1 / track_;
  // The speed once a byte's worth of bits, which is as often as it is shown.
  if (++speed_bits_ == 8) {
    speed_bits_ = 0;
    sink_.block_speed(100 * nominal_unit_ / unit_);
  }
  if (!sink_.bit({one, margin, first_sample(p.start), first_sample(p.end), tied})) {
    state_ = State::kHunt;
    reset_run();
    return false;
  }
  return true;
}

// A period that is no bit: the end of the block's signal when it lasts
// longer than a glitch can, else the sink's to judge.
void PulseDecoder::glitch(double at, double period) {
  if (period > kMaxGlitchSeconds * rate_) {
    lost(at);
    return;
  }
  if (sink_.glitch(first_sample(at))) {
    realign_ = true;
    return;
  }
  state_ = State::kHunt;
  reset_run();
}

// SIGN is the direction of the new edge; the half that ended had the other.
// A half far too short to be one, between two that are not shorter, is a
// spurious pair of crossings (a click, a codec's ripple) inside one half:
// the three are one. So halves are passed on two late. Not in a block where
// the three would be longer than a half can be: there a codec has smeared
// a crossing, and the sliver is what is left of a half.
inline void PulseDecoder::crossing(Waiting& w, double t, int sign) {
  // The half from T on has the sign of the edge at T: halves alternate,
  // except across a silence, whose end may go either way.
  w.last = t;
  w.any = true;
  if (w.count < 3) {
    (w.count == 0 ? w.t0 : w.count == 1 ? w.t1 : w.t2) = t;
    (w.count == 0 ? w.sig_n0 : w.count == 1 ? w.sig_n1 : w.sig_n2) = sign;
    ++w.count;
    return;
  }
  const double first = w.t1 - w.t0, middle = w.t2 - w.t1, last = t - w.t2;
  if (middle < longest_spurious_) {
    const double spurious = shortest_half();
    const double merged = first + middle + last;
    const bool lead = state_ != State::kBits;
    // On a lead, halves that make one lead's half merged are one.
    const bool one_half = lead && merged <= kLeadMergedHalf * run_mean_ / 2;
    if (middle < spurious && lead && !one_half && last < spurious) {
      // A click inside the half after FIRST, MIDDLE that half's first
      // piece: the click is LAST, and the half goes on from MIDDLE's start.
      half(first, w.t0, w.t1, w.sig_n0);
      w.t0 = w.t1;
      w.sig_n0 = w.sig_n1;
      w.count = 1;
      return;
    }
    // Merged, the halves make one no longer than a block's or a sync's.
    if (middle < spurious && (!(last < middle) || one_half) &&
        !(lead ? merged > kSyncMaxRatio * run_mean_ / 2
               : merged > kMergedHalf * BT0_HALF * unit_)) {
      w.t1 = t;
      w.sig_n1 = sign;
      w.count = 2;
      return;
    }
  }
  half(first, w.t0, w.t1, w.sig_n0);
  w.t0 = w.t1;
  w.t1 = w.t2;
  w.t2 = t;
  w.sig_n0 = w.sig_n1;
  w.sig_n1 = w.sig_n2;
  w.sig_n2 = sign;
}

// Shorter than this, a half is spurious: well under the shortest, that of a
// 1 bit, once the speed is known.
inline double PulseDecoder::shortest_half() const {
  const double shortest = state_ == State::kBits       ? BT1_HALF * unit_
                          : run_halves_ >= kLockHalves ? run_mean_ / 2 * kNominalBT1 / kNominalPre
                                                       : 0;
  // At low sample rates a half is only a few samples long, and the
  // crossings' own jitter makes some far shorter.
  if (shortest < kMinSpuriousSamples / kSpuriousHalf) return 0;
  // On a lead no half is shorter than the lead's own: a click a little
  // longer than a 1 bit's spurious half is still a click there.
  return state_ == State::kBits ? kSpuriousHalf * shortest : kSpuriousLeadHalf * run_mean_ / 2;
}

inline void PulseDecoder::half(double length, double start, double end, int sign) {
  if (state_ == State::kBits) {
    // After a glitch, a half of the other sign than the block's first
    // halves is the end of a pulse whose start was lost.
    if (!realign_ || sign == sync_sign_) {
      realign_ = false;
      bit_half(length, start, end);
    }
  } else {
    lead_half(length, sign, start);
  }
}

void PulseDecoder::read(const Crossings& stretch) {
  reading_ = stretch.samples;
  reading_base_ = stretch.base;
  Waiting w = waiting_;
  for (const Crossing& c : stretch.found) {
    const double t = c.time(stretch.base);
    const int sign = c.high != 0 ? -1 : 1;
    if (state_ == State::kBits && w.any && t - w.last > kMergedHalf * BT0_HALF * unit_) {
      const Missed missed = split(stretch.samples.data(), stretch.base, w.last, t, c.high != 0);
      if (missed.found) {
        crossing(w, missed.down, sign);
        crossing(w, missed.up, -sign);
      }
    } else if (state_ != State::kBits && w.any) {
      lead_level(stretch, w.last, t);
    }
    crossing(w, t, sign);
  }
  waiting_ = w;
  end_ = stretch.end;
  if (weigh_samples_) keep_samples(stretch);
  reading_ = {};
}

void PulseDecoder::finish() {
  const Waiting& w = waiting_;
  const std::array<double, 3> t = {w.t0, w.t1, w.t2};
  const std::array<int, 3> sign = {w.sig_n0, w.sig_n1, w.sig_n2};
  for (std::size_t i = 0; i + 1 < w.count; ++i)
    half(t[i + 1] - t[i], t[i], t[i + 1], sign[i]);
  // A recording trimmed right after a block's last bit ends inside that
  // bit's second half, before the crossing that closes it can be seen: the
  // half is taken as long as the first half gives it, where what came of it
  // is at least half that and not so long as to be a silence.
  if (state_ == State::kBits && have_first_half_ && w.any) {
    const double second = first_half_ - asymmetry_;
    const double ran = static_cast<double>(end_) - w.last;
    if (ran >= second / 2 && ran <= second * 3 / 2) bit_half(second, w.last, w.last + second);
  }
  if (state_ == State::kBits) lost(w.any ? w.last : static_cast<double>(end_));
  waiting_.count = 0;
  state_ = State::kHunt;
  reset_run();
}

// A half too long for a block's, from the LAST crossing to T: noise may
// have kept a weak half of the other sign from passing the hysteresis.
// Where the signal crossed zero and back inside it, those are the two
// crossings missed.
PulseDecoder::Missed PulseDecoder::split(const float* x, std::int64_t base, double last_crossing,
                                         double t, bool high) const {
  const std::int64_t first = first_sample(last_crossing), last = first_sample(t) - 1;
  if (first <= base) return {};
  const auto value = [&](std::int64_t i) { return high ? x[i - base] : -x[i - base]; };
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
  const auto zero_between = [&](std::int64_t i) {
    return static_cast<double>(i) + value(i) / (value(i) - value(i + 1));
  };
  return {true, zero_between(down - 1), zero_between(up)};
}

// The signal halfway between two crossings, near a lead pulse's peak, where
// the stretch still holds it.
void PulseDecoder::lead_level(const Crossings& stretch, double from, double to) {
  const auto middle = static_cast<std::int64_t>((from + to) / 2) - stretch.base;
  if (middle < 0 || middle >= static_cast<std::int64_t>(stretch.samples.size())) return;
  level_ += (std::abs(stretch.samples[static_cast<std::size_t>(middle)]) - level_) * kLevelFollow;
}

void PulseDecoder::reset_run() {
  run_halves_ = 0;
  run_misses_ = 0;
  run_mean_ = 0;
}

void PulseDecoder::lost(double at) {
  if (have_pending_ && !decide(nullptr)) return;
  sink_.block_speed(100 * nominal_unit_ / unit_);
  sink_.block_lost(first_sample(at));
  state_ = State::kHunt;
  reset_run();
}

// A lead's period at a speed a tape can have been played at.
bool PulseDecoder::lead_like(double period) const {
  const double nominal = kNominalPre * nominal_unit_;
  return period >= nominal / kLeadSpeedRange && period <= nominal * kLeadSpeedRange;
}

// Lead pulses have equal periods; their halves need not be equal (DC,
// filtering, resampling), so each half is judged with the one before it.
void PulseDecoder::hunt(double length, int sign, double start) {
  if (run_halves_ >= 2 && std::abs(previous_half_ + length - run_recent_) <=
                              std::max(kLeadTolerance * run_recent_, kMinLeadTolerance)) {
    ++run_halves_;
    run_misses_ = 0;
    double period = previous_half_ + length;
    const auto halves = static_cast<double>(run_halves_);
    run_mean_ += (period - run_mean_) / std::min(halves, static_cast<double>(kLeadAverage));
    run_recent_ += (period - run_recent_) * std::max(kLeadFollow, 1 / halves);
    if (histogram_ != nullptr && run_halves_ % 2 == 0) histogram_->add(period / rate_ * 1e6);
    previous_half_ = length;
    return;
  }
  if (run_halves_ >= kMinLeadHalves && lead_like(run_mean_)) {
    // The end of a lead long enough: the sync should follow within a few
    // halves, the first of them perhaps stretched by the filters of the
    // capture.
    state_ = State::kSyncSeek;
    // Noise can move the crossing inside the sync so far that its first half
    // passes for a lead's: then that half and this one are the sync. (At low
    // sample rates a lead's last half and a sync's first come as close to a
    // sync's length by the crossings' own jitter.)
    if (run_mean_ / kNominalPre * BT1_HALF >= kMinTieBreakSamples) {
      sync_first(previous_half_, -sign, start - previous_half_);
      if (sync(length)) return;
    }
    seek_halves_ = 1;
    sync_first(length, sign, start);
    return;
  }
  if (run_halves_ >= kLockHalves && run_misses_ < kMaxLeadMisses) {
    // Locked on a lead: a crossing that noise has moved spoils a period or
    // two, not the lead.
    ++run_misses_;
    previous_half_ = length;
    return;
  }
  if (run_halves_ == 1 && length < 2 * previous_half_ && previous_half_ < 2 * length &&
      lead_like(previous_half_ + length)) {
    // The second half of a possible lead: its first period.
    run_halves_ = 2;
    run_mean_ = previous_half_ + length;
    run_recent_ = run_mean_;
    previous_half_ = length;
    return;
  }
  run_halves_ = 1;
  run_misses_ = 0;
  run_mean_ = 0;
  run_start_ = start;
  previous_half_ = length;
}

// The half of LENGTH, SIGN and START may be a sync's first.
void PulseDecoder::sync_first(double length, int sign, double start) {
  sync_first_ = length;
  sync_sign_ = sign;
  sync_start_ = start;
}

// Whether the half after the one in sync_first_, of LENGTH, ends a sync;
// if so, the block's bits begin.
bool PulseDecoder::sync(double length) {
  // The sync is one long pulse: judged whole, since a capture's filters
  // shift the crossing between its halves, and that before it. With a first
  // half no lead's can be, it may be far shorter than halfway from a 0 bit
  // to a sync. (At low sample rates a half is too few samples long to tell.)
  const double ratio = (sync_first_ + length) / run_mean_;
  const bool long_first = run_mean_ / kNominalPre * BT1_HALF >= kMinTieBreakSamples &&
                          sync_first_ > kLongSyncHalf * run_mean_ / 2;
  const double least = long_first ? kLongFirstSyncRatio : kSyncMinRatio;
  if (ratio >= least && ratio <= kSyncMaxRatio) {
    unit_ = run_mean_ / kNominalPre;
    pair_unit_ = unit_;
    track_ = run_recent_ / kNominalPre;
    track_rate_ = 0;
    tracking_ = false;
    BlockStart s;
    s.lead_start = first_sample(run_start_);
    s.lead_pulses = run_halves_ / 2;
    s.sync = first_sample(sync_start_);
    s.speed = 100 * nominal_unit_ / unit_;
    s.inverted = sync_sign_ < 0;
    first_sign_ = s.inverted ? -1 : 1;
    s.level = level_;
    s.rate = rate_;
    if (histogram_ != nullptr) {
      histogram_->add((sync_first_ + length) / rate_ * 1e6);
      histogram_->unit_us_sum += unit_ / rate_ * 1e6;
      ++histogram_->blocks;
    }
    sink_.block_start(s);
    state_ = State::kBits;
    have_first_half_ = false;
    have_pending_ = false;
    first_bit_ = true;
    realign_ = false;
    carried_ = 0;
    tied_ = false;
    asymmetry_ = 0;
    shapes_ = {{{kNominalBT0, kNominalBT1}, {kNominalBT0, kNominalBT1}}};
    per_unit_ = 1 / track_;
    last_one_ = false;
    speed_bits_ = 7;
    return true;
  }
  return false;
}

// The lead-in and the sync: rare next to the bits, kept out of the sample loop.
void PulseDecoder::lead_half(double length, int sign, double start) {
  if (state_ == State::kHunt) {
    hunt(length, sign, start);
    return;
  }
  if (sync(length)) return;
  if (++seek_halves_ <= kSyncSeekHalves) {
    sync_first(length, sign, start);
    return;
  }
  // Not a sync after all: the lead goes on, spoilt here by noise, or
  // starts again.
  state_ = State::kHunt;
  run_misses_ = kMaxLeadMisses - 1;
  previous_half_ = sync_first_;
  hunt(length, sign, start);
}

}  // namespace tapescan
