// From crossings to the bits of tape blocks: half-period measurement, a
// spurious pair of crossings taken out and a missed pair put back, lead-in
// and sync detection, and bit classification against the speed measured on
// the lead and tracked after.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "format/tape_layout.h"
#include "scan/dsp/crossing_finder.h"

namespace tapescan {

// Period lengths in nominal samples (SAMPLE_RATE at nominal speed), drawn
// from the pulse tables the converter writes.
inline constexpr double kNominalBT1 = 2 * BT1_HALF;
inline constexpr double kNominalBT0 = 2 * BT0_HALF;
inline constexpr double kNominalPre = 2 * PRE_HALF;
inline constexpr double kNominalSyn = 2 * SYN_HALF;
// Below: a 1 bit, above: a 0 bit.
inline constexpr double kBitThreshold = (kNominalBT1 + kNominalBT0) / 2;
// A period outside these limits is no bit: the block's signal is lost.
inline constexpr double kBitMin = kNominalBT1 * 0.7;
inline constexpr double kBitMax = (kNominalBT0 + kNominalSyn) / 2;
// A period this much longer than the lead's is a sync.
inline constexpr double kSyncMinRatio = kBitMax / kNominalPre;
inline constexpr double kSyncMaxRatio = kNominalSyn * 1.3 / kNominalPre;

// Positions are sample indices in the recording: the first sample of a
// pulse, or the first one after it.
using SamplePos = std::int64_t;

struct BlockStart {
  SamplePos lead_start = 0;     // first sample of the lead-in
  std::size_t lead_pulses = 0;  // lead pulses counted before the sync
  SamplePos sync = 0;           // first sample of the sync pulse
  double speed = 100;           // percent of nominal, measured on the lead-in
  bool inverted = false;        // low half first
  // The lead-in's level as filtered, full scale 1: an echo of a block lies
  // well below the block it copies.
  float level = 0;
  double rate = SAMPLE_RATE;  // samples per second of the recording
};

// One bit decision.
struct BitRead {
  bool one = false;
  // How far the period lay from the 1/0 threshold, in half the distance
  // between a 1 and a 0: a clean bit 1 (and no more), one on the threshold 0.
  float margin = 1;
  SamplePos start = 0, end = 0;
  // Decided with the bit before it: that bit's other reading reads this one
  // the other way too, so the two stand or fall together.
  bool tied = false;
};

// A decision closer than this to the threshold (in the same units as
// BitRead::MARGIN) is doubtful: the decoder weighs it against the bit before
// it, and the repair by the CRC may flip it.
inline constexpr float kWeakMargin = 0.5f;

// Receives what the decoder finds.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  virtual void block_start(const BlockStart& start) = 0;
  // The next bit of the block. Returns false when the block is complete.
  virtual bool bit(const BitRead& b) = 0;
  // A period inside the block that is no bit (a click, a short dropout, a
  // burst of noise), from POS. Returns true when the sink wants the bits
  // after it, false when it has closed the block.
  virtual bool glitch(SamplePos pos) = 0;
  // The bits stopped before the block was complete.
  virtual void block_lost(SamplePos pos) = 0;
  // The speed tracked through the block so far (percent of nominal), before
  // the first bit of each byte's worth and before the block is lost.
  virtual void block_speed(double /*SPEED*/) {}
};

// Every full period measured on a lead or in a block, in microseconds.
struct PeriodHistogram {
  static constexpr double kBinUs = 2;
  static constexpr std::size_t kBins = 600;  // up to 1.2 ms, beyond: the last bin
  std::array<std::uint64_t, kBins> count{};
  double unit_us_sum = 0;  // microseconds per nominal sample, summed over blocks
  std::size_t blocks = 0;
  void add(double us);
};

class PulseDecoder {
 public:
  // WEIGH_SAMPLES: a bit in doubt is weighed, besides by its crossings and
  // those of the bit after it, by how well their filtered samples fit each
  // of the pair's four readings: where noise moves crossings, the samples
  // between them still hold something of the bits.
  PulseDecoder(std::uint32_t rate, BlockSink& sink, PeriodHistogram* histogram = nullptr,
               bool weigh_samples = false);
  // The crossings a CrossingFinder of the same rate found, each stretch in
  // the order it gave them. A decoder whose sink threw is not read on.
  void read(const Crossings& stretch);
  // The end of the recording, after its last stretch: a block still being
  // read is lost.
  void finish();

 private:
  enum class State { kHunt, kSyncSeek, kBits };
  // The last crossings and their edges' signs, their halves waiting for a
  // spurious pair among them to be seen, the first at T0; and the last
  // crossing. Held in registers while a stretch is read: kept in the
  // object, each crossing's stores and the next one's loads of them cost
  // more than the rest of its decoding.
  struct Waiting {
    double t0 = 0, t1 = 0, t2 = 0;
    int sig_n0 = 0, sig_n1 = 0, sig_n2 = 0;
    std::size_t count = 0;
    double last = 0;
    bool any = false;  // a crossing came
  };
  void crossing(Waiting& w, double t, int sign);
  struct Missed {
    bool found = false;
    double down = 0, up = 0;
  };
  Missed split(const float* x, std::int64_t base, double last, double t, bool high) const;
  double shortest_half() const;
  void half(double length, double start, double end, int sign);
  // A bit's full period, measured and not yet decided.
  struct Period {
    double measured = 0, first_half = 0, start = 0, end = 0;
  };
  void bit_half(double length, double start, double end);
  bool decide(const Period* next);
  double pair_cost(const Period& p, const Period& next, double shift, std::size_t first,
                   std::size_t second) const;
  double pair_fit(double start, std::size_t first, std::size_t second) const;
  void keep_samples(const Crossings& stretch);
  void lead_half(double length, int sign, double start);
  void sync_first(double length, int sign, double start);
  bool sync(double length);
  void glitch(double at, double period);
  bool lead_like(double period) const;
  void hunt(double length, int sign, double start);
  void lost(double at);
  void reset_run();
  void lead_level(const Crossings& stretch, double from, double to);

  BlockSink& sink_;
  PeriodHistogram* histogram_;
  // The last filtered samples, for a bit weighed by them: a bit is decided
  // a period and a few crossings after it ends, further back than a
  // stretch's samples are sure to reach.
  static constexpr std::size_t kKept = 256;
  bool weigh_samples_;
  std::array<float, kKept> kept_{};
  SamplePos kept_end_ = 0;
  std::span<const float> reading_;  // the stretch being read, from READING_BASE_
  SamplePos reading_base_ = 0;
  double clock_ = 0;       // where the next bit starts, by the bits before it
  double first_sign_ = 1;  // of each bit's first half in the block
  double rate_;
  double nominal_unit_;  // recording samples per nominal sample at nominal speed

  // Crossings.
  SamplePos end_ = 0;  // of the stretches read
  Waiting waiting_;    // between stretches
  // No half longer than this is spurious at any speed a block is read at:
  // a quick test before the exact one.
  double longest_spurious_;

  // Lead-in run.
  State state_ = State::kHunt;
  std::size_t run_halves_ = 0;
  std::size_t run_misses_ = 0;  // periods out of step in a row
  double run_mean_ = 0;         // mean lead period
  double run_recent_ = 0;       // the lead's period, followed closely
  double run_start_ = 0;
  double previous_half_ = 0;
  std::size_t seek_halves_ = 0;  // halves since the lead ended
  double sync_first_ = 0;        // the half before this one, since the lead ended
  int sync_sign_ = 0;
  double sync_start_ = 0;
  float level_ = 0;  // of the last halves outside a block, followed over a few tens

  // Bits.
  double unit_ = 1;       // recording samples per nominal sample, tracked
  double per_unit_ = 1;   // its reciprocal, as of the bit before
  double pair_unit_ = 1;  // the same against the lengths learnt, followed faster
  // The same, followed closely for the 1/0 threshold, and its change per
  // bit; it moves once the block's first bit is past.
  double track_ = 1;
  double track_rate_ = 0;
  bool tracking_ = false;
  double carried_ = 0;    // the last period's error, in samples
  double asymmetry_ = 0;  // first half less second, as bits have them
  // The lengths (nominal samples) of a 0 and a 1 after a 0, and after a 1.
  std::array<std::array<double, 2>, 2> shapes_{};
  bool last_one_ = false;
  bool have_first_half_ = false;
  bool first_bit_ = false;  // the block's first period not yet measured
  // Each bit is decided once the period after it is measured.
  bool have_pending_ = false;
  Period pending_;
  // The pending bit as the other reading of the bit before would have it,
  // where that bit's pair decided it, and that bit's margin.
  bool tied_ = false;
  bool tied_reading_ = false;
  float tied_margin_ = 1;
  double first_half_ = 0;
  double bit_start_ = 0;
  bool realign_ = false;     // after a glitch: a bit starts only with its first half
  unsigned speed_bits_ = 0;  // bits since the speed was last handed over
};

}  // namespace tapescan
