// Ahead of the crossings: a tape's pulses lie between about 1.1 and 3 kHz.
// What lies above them, noise, the low-pass takes first. What lies below
// them (DC, mains hum and its harmonics, motor rumble) is taken out by
// subtracting the signal's local mean. The mean is symmetric in time, so
// every frequency is delayed alike and pulse lengths come through as they
// were recorded, to the sample on a clean recording; a recursive filter
// as steep would stretch the pulses next to a change of bit. Where the
// level changes widely within the mean's reach (the edge of a dropout), the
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

// Filtered samples from the recording's index BASE (a block's first) on,
// and the peak of each of their blocks, of either sign.
struct FilteredWindow {
  std::int64_t BASE = 0;
  std::span<const float> SAMPLES, PEAKS;
};

class BandFilter {
 public:
  explicit BandFilter(std::uint32_t RATE, LowPass::Shape LOW_PASS = LowPass::Shape::TRIANGLE);
  // As new, for another recording, with the storage it has grown.
  void RESTART();
  // The next samples of the recording: those of them now ready are added
  // to OUTPUT.
  void PUSH(std::span<const float> SAMPLES);
  // The recording has ended: the rest, as if silence followed.
  void FINISH();
  // Instead of PUSH and FINISH: what a LowPass of the same rate and shape
  // gave (on another thread), each of its pushes, then its FINISH's.
  void PUSH_LOW_PASSED(std::span<const float> SAMPLES);
  void FINISH_LOW_PASSED(std::span<const float> REST);
  // The output and peaks kept, all of them, swapped into OUTPUT and PEAKS
  // (resized to them), and those from recording index KEEP_FROM (a block's
  // first) on kept: they are copied into the storage those brought, and
  // what comes next is written after them. Returns the recording's index of
  // OUTPUT[0].
  std::int64_t TAKE(std::vector<float>& OUTPUT, std::vector<float>& PEAKS, std::int64_t KEEP_FROM);
  // Samples come out in blocks of this many, counted from the recording's
  // start (the last one perhaps short).
  std::size_t BLOCK() const { return block_; }
  static std::size_t BLOCK_AT(std::uint32_t RATE);
  // Whether the low-pass spreads an edge over samples either side of it.
  bool SPREADS_EDGES() const { return low_pass_.REACH() > 0; }
  // The filtered samples kept, from the recording's index OUTPUT_START (a
  // block's first) on; and the peak of each of their blocks, of either sign.
  // Valid until the next call that is not const.
  std::span<const float> OUTPUT() const { return out_.VIEW(); }
  std::int64_t OUTPUT_START() const { return out_base_; }
  std::span<const float> PEAKS() const { return peaks_.VIEW(); }
  FilteredWindow WINDOW() const { return {out_base_, OUTPUT(), PEAKS()}; }
  // The output before the block starting at recording index FROM is no
  // longer needed.
  void RELEASE(std::int64_t FROM);

 private:
  // A vector's storage, grown without zero-filling what is about to be
  // written over and emptied from the front: the samples pass through it
  // in place, so only its high-water mark is ever allocated.
  class Store {
   public:
    float* EXTEND(std::size_t N);
    void DROP_FRONT(std::size_t N);
    void TRUNCATE(std::size_t N) { size_ = N < size_ ? N : size_; }
    // All of it into V, and from index FROM on kept.
    void SWAP(std::vector<float>& V, std::size_t FROM);
    std::size_t SIZE() const { return size_; }
    float* DATA() { return data_.data(); }
    const float* DATA() const { return data_.data(); }
    std::span<const float> VIEW() const { return {data_.data(), size_}; }

   private:
    std::vector<float> data_;
    std::size_t size_ = 0;
  };

  void RUN(std::span<const float> MORE,
           std::int64_t UP_TO_BLOCK = std::numeric_limits<std::int64_t>::max());

  LowPass low_pass_;
  std::size_t block_;           // samples summed together for the local mean
  std::int64_t reach_;          // blocks on each side of a boundary in its mean
  std::vector<float> weights_;  // of the blocks around a boundary, first to last
  std::vector<float> ramp_;     // a sample's place in its block, 0 to 1

  Store in_;                  // input kept from in_base_ on, a whole block's start
  std::int64_t in_base_ = 0;  // recording index of in_[0]
  Store sums_;                // block sums from block sums_base_ on
  Store tops_, bottoms_;      // and their largest and smallest samples
  // Scratch of one run: the plain mean, the blocks' levels about it, and
  // the quietest and loudest level around each boundary.
  std::vector<float> plain_, levels_, quietest_, loudest_;
  std::int64_t sums_base_ = 0;
  std::int64_t next_block_ = 0;  // the first block not yet filtered
  std::int64_t total_ = 0;       // samples pushed
  std::vector<float> knots_;
  Store out_, peaks_;
  std::int64_t out_base_ = 0;  // recording index of out_[0]
};
