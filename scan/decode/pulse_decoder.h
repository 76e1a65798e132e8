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

// Period lengths in nominal samples (SAMPLE_RATE at nominal speed), drawn
// from the pulse tables the converter writes.
inline constexpr double NOMINAL_BT1 = 2 * BT1_HALF;
inline constexpr double NOMINAL_BT0 = 2 * BT0_HALF;
inline constexpr double NOMINAL_PRE = 2 * PRE_HALF;
inline constexpr double NOMINAL_SYN = 2 * SYN_HALF;
// Below: a 1 bit, above: a 0 bit.
inline constexpr double BIT_THRESHOLD = (NOMINAL_BT1 + NOMINAL_BT0) / 2;
// A period outside these limits is no bit: the block's signal is lost.
inline constexpr double BIT_MIN = NOMINAL_BT1 * 0.7;
inline constexpr double BIT_MAX = (NOMINAL_BT0 + NOMINAL_SYN) / 2;
// A period this much longer than the lead's is a sync.
inline constexpr double SYNC_MIN_RATIO = BIT_MAX / NOMINAL_PRE;
inline constexpr double SYNC_MAX_RATIO = NOMINAL_SYN * 1.3 / NOMINAL_PRE;

// Positions are sample indices in the recording: the first sample of a
// pulse, or the first one after it.
using SamplePos = std::int64_t;

struct BlockStart {
  SamplePos LEAD_START = 0;     // first sample of the lead-in
  std::size_t LEAD_PULSES = 0;  // lead pulses counted before the sync
  SamplePos SYNC = 0;           // first sample of the sync pulse
  double SPEED = 100;           // percent of nominal, measured on the lead-in
  bool INVERTED = false;        // low half first
};

// One bit decision.
struct BitRead {
  bool ONE = false;
  // How far the period lay from the 1/0 threshold, in half the distance
  // between a 1 and a 0: a clean bit 1 (and no more), one on the threshold 0.
  float MARGIN = 1;
  SamplePos START = 0, END = 0;
  // Decided with the bit before it: that bit's other reading reads this one
  // the other way too, so the two stand or fall together.
  bool TIED = false;
};

// A decision closer than this to the threshold (in the same units as
// BitRead::MARGIN) is doubtful: the decoder weighs it against the bit before
// it, and the repair by the CRC may flip it.
inline constexpr float WEAK_MARGIN = 0.5f;

// Receives what the decoder finds.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  virtual void BLOCK_START(const BlockStart& START) = 0;
  // The next bit of the block. Returns false when the block is complete.
  virtual bool BIT(const BitRead& B) = 0;
  // A period inside the block that is no bit (a click, a short dropout, a
  // burst of noise), from POS. Returns true when the sink wants the bits
  // after it, false when it has closed the block.
  virtual bool GLITCH(SamplePos POS) = 0;
  // The bits stopped before the block was complete.
  virtual void BLOCK_LOST(SamplePos POS) = 0;
  // The speed tracked through the block so far (percent of nominal), before
  // the first bit of each byte's worth and before the block is lost.
  virtual void BLOCK_SPEED(double /*SPEED*/) {}
};

// Every full period measured on a lead or in a block, in microseconds.
struct PeriodHistogram {
  static constexpr double BIN_US = 2;
  static constexpr std::size_t BINS = 600;  // up to 1.2 ms, beyond: the last bin
  std::array<std::uint64_t, BINS> COUNT{};
  double UNIT_US_SUM = 0;  // microseconds per nominal sample, summed over blocks
  std::size_t BLOCKS = 0;
  void ADD(double US);
};

class PulseDecoder {
 public:
  PulseDecoder(std::uint32_t RATE, BlockSink& SINK, PeriodHistogram* HISTOGRAM = nullptr);
  // The crossings a CrossingFinder of the same rate found, each stretch in
  // the order it gave them. A decoder whose sink threw is not read on.
  void READ(const Crossings& STRETCH);
  // The end of the recording, after its last stretch: a block still being
  // read is lost.
  void FINISH();

 private:
  enum class State { HUNT, SYNC_SEEK, BITS };
  // The last crossings and their edges' signs, their halves waiting for a
  // spurious pair among them to be seen, the first at T0; and the last
  // crossing. Held in registers while a stretch is read: kept in the
  // object, each crossing's stores and the next one's loads of them cost
  // more than the rest of its decoding.
  struct Waiting {
    double T0 = 0, T1 = 0, T2 = 0;
    int SIGN0 = 0, SIGN1 = 0, SIGN2 = 0;
    std::size_t COUNT = 0;
    double LAST = 0;
    bool ANY = false;  // a crossing came
  };
  void CROSSING(Waiting& W, double T, int SIGN);
  struct Missed {
    bool FOUND = false;
    double DOWN = 0, UP = 0;
  };
  Missed SPLIT(const float* X, std::int64_t BASE, double LAST, double T, bool HIGH) const;
  double SHORTEST_HALF() const;
  void HALF(double LENGTH, double START, double END, int SIGN);
  // A bit's full period, measured and not yet decided.
  struct Period {
    double MEASURED = 0, FIRST_HALF = 0, START = 0, END = 0;
  };
  void BIT_HALF(double LENGTH, double START, double END);
  bool DECIDE(const Period* NEXT);
  double PAIR_COST(const Period& P, const Period& NEXT, double SHIFT, std::size_t FIRST,
                   std::size_t SECOND) const;
  void LEAD_HALF(double LENGTH, int SIGN, double START);
  void SYNC_FIRST(double LENGTH, int SIGN, double START);
  bool SYNC(double LENGTH);
  void GLITCH(double AT, double PERIOD);
  bool LEAD_LIKE(double PERIOD) const;
  void HUNT(double LENGTH, int SIGN, double START);
  void LOST(double AT);
  void RESET_RUN();

  BlockSink& sink_;
  PeriodHistogram* histogram_;
  double rate_;
  double nominal_unit_;  // recording samples per nominal sample at nominal speed

  // Crossings.
  SamplePos end_ = 0;  // of the stretches read
  Waiting waiting_;    // between stretches
  // No half longer than this is spurious at any speed a block is read at:
  // a quick test before the exact one.
  double longest_spurious_;

  // Lead-in run.
  State state_ = State::HUNT;
  std::size_t run_halves_ = 0;
  std::size_t run_misses_ = 0;  // periods out of step in a row
  double run_mean_ = 0;         // mean lead period
  double run_start_ = 0;
  double previous_half_ = 0;
  std::size_t seek_halves_ = 0;  // halves since the lead ended
  double sync_first_ = 0;        // the half before this one, since the lead ended
  int sync_sign_ = 0;
  double sync_start_ = 0;

  // Bits.
  double unit_ = 1;       // recording samples per nominal sample, tracked
  double per_unit_ = 1;   // its reciprocal, as of the bit before
  double pair_unit_ = 1;  // the same against the lengths learnt, followed faster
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
