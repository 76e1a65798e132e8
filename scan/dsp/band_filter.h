// Ahead of the crossings: a tape's pulses lie between about 1.1 and 3 kHz.
// What lies above them, noise, the low-pass takes first. What lies below
// them (DC, mains hum and its harmonics, motor rumble) is taken out by
// subtracting the signal's local mean, taken twice: the second pass, over
// what the first left, takes most of the hum the first misses: of hum 64
// times the signal, a third of what it left. The mean is
// symmetric in time, so every frequency is delayed alike and pulse lengths
// come through as they were recorded, to the sample on a clean recording;
// a recursive filter as steep would stretch the pulses next to a change of
// bit. Where the level changes widely within the mean's reach (the edge of a dropout), the
// louder blocks count the less in it, or they would swamp the quiet ones. The
// output is the input's sample for sample: sample N out is sample N in,
// filtered, ready once the samples after it have come. It stays with the
// filter until the reader lets it go, so that the reader scans it where it
// lies, with what came before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "scan/dsp/low_pass.h"

namespace tapescan {

// Filtered samples from the recording's index BASE (a block's first) on,
// and the peak of each of their blocks, of either sign.
struct FilteredWindow {
  std::int64_t base = 0;
  std::span<const float> samples, peaks;
};

class BandFilter {
 public:
  explicit BandFilter(std::uint32_t rate, LowPass::Shape low_pass = LowPass::Shape::kTriangle);
  // As new, for another recording, with the storage it has grown.
  void restart();
  // The next samples of the recording: those of them now ready are added
  // to OUTPUT.
  void push(std::span<const float> samples);
  // The recording has ended: the rest, as if silence followed.
  void finish();
  // Instead of PUSH and FINISH: what a LowPass of the same rate and shape
  // gave (on another thread), each of its pushes, then its FINISH's.
  void push_low_passed(std::span<const float> samples);
  void finish_low_passed(std::span<const float> rest);
  // The output and peaks kept, all of them, swapped into OUTPUT and PEAKS
  // (resized to them), and those from recording index keep_from (a block's
  // first) on kept: they are copied into the storage those brought, and
  // what comes next is written after them. Returns the recording's index of
  // OUTPUT[0].
  std::int64_t take(std::vector<float>& output, std::vector<float>& peaks, std::int64_t keep_from);
  // Samples come out in blocks of this many, counted from the recording's
  // start (the last one perhaps short).
  std::size_t block() const { return block_; }
  static std::size_t block_at(std::uint32_t rate);
  // Whether the low-pass spreads an edge over samples either side of it.
  bool spreads_edges() const { return low_pass_.reach() > 0; }
  // The filtered samples kept, from the recording's index output_start (a
  // block's first) on; and the peak of each of their blocks, of either sign.
  // Valid until the next call that is not const.
  std::span<const float> output() const { return out_.view(); }
  std::int64_t output_start() const { return out_base_; }
  std::span<const float> peaks() const { return peaks_.view(); }
  FilteredWindow window() const { return {out_base_, output(), peaks()}; }
  // The output before the block starting at recording index FROM is no
  // longer needed.
  void release(std::int64_t from);

 private:
  // A vector's storage, grown without zero-filling what is about to be
  // written over and emptied from the front: the samples pass through it
  // in place, so only its high-water mark is ever allocated.
  class Store {
   public:
    float* extend(std::size_t n);
    void drop_front(std::size_t n);
    void truncate(std::size_t n) { size_ = n < size_ ? n : size_; }
    // All of it into V, and from index FROM on kept.
    void swap(std::vector<float>& v, std::size_t from);
    std::size_t size() const { return size_; }
    float* data() { return data_.data(); }
    const float* data() const { return data_.data(); }
    std::span<const float> view() const { return {data_.data(), size_}; }

   private:
    std::vector<float> data_;
    std::size_t size_ = 0;
  };

  void run(std::span<const float> more,
           std::int64_t up_to_block = std::numeric_limits<std::int64_t>::max());

  // The means at N boundaries of the block sums from SUMS on (the first
  // block of the first boundary's), weighted by WEIGHTS and, where they
  // differ widely, by the LEVELS of the same blocks: into MEANS.
  void mean_pass(const std::vector<float>& weights, const float* sums, const float* levels,
                 std::size_t n, float* means);
  // Blocks of sums either side of the blocks a run filters: the second
  // pass reaches WIDE, the first's means that it takes REACH further, and
  // the levels that weigh those REACH further again.
  std::int64_t around() const { return wide_reach() + 2 * reach_; }
  // The second pass's triangle, this many times as wide as the first's:
  // its zeros then fall near every pulse's frequency, so that it takes
  // under half a percent of any of them, and the margins of a clean
  // recording stay as they were. (Twice as wide, it takes more of a 0 bit
  // at 8 % flutter, and reads that at one start of 32 fewer.)
  std::int64_t wide_reach() const { return kWideReaches * reach_; }
  static constexpr std::int64_t kWideReaches = 3;

  LowPass low_pass_;
  std::size_t block_;           // samples summed together for the local mean
  std::int64_t reach_;          // blocks on each side of a boundary in its mean
  std::vector<float> weights_;  // of the blocks around a boundary, first to last
  std::vector<float> ramp_;     // a sample's place in its block, 0 to 1
  // The second pass's weights, first to last.
  std::vector<float> wide_weights_;

  Store in_;                  // input kept from in_base_ on, a whole block's start
  std::int64_t in_base_ = 0;  // recording index of in_[0]
  Store sums_;                // block sums from block sums_base_ on
  Store tops_, bottoms_;      // and their largest and smallest samples
  // Scratch of one run: the plain mean, the blocks' levels about it, and
  // the quietest and loudest level around each boundary.
  std::vector<float> plain_, levels_, quietest_, loudest_;
  // And the first pass's mean, and what it left of each block's sum.
  std::vector<float> passed_, left_;
  std::int64_t sums_base_ = 0;
  std::int64_t next_block_ = 0;  // the first block not yet filtered
  std::int64_t total_ = 0;       // samples pushed
  std::vector<float> knots_;
  Store out_, peaks_;
  std::int64_t out_base_ = 0;  // recording index of out_[0]
};

}  // namespace tapescan
