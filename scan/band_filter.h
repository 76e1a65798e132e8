// Ahead of the crossings: a tape's pulses lie between about 1.1 and 3 kHz.
// What lies below them (DC, mains hum and its harmonics, motor rumble) is
// taken out by subtracting the signal's local mean. The mean is symmetric in
// time, so every frequency is delayed alike and pulse lengths come through
// as they were recorded, to the sample on a clean recording; a recursive
// filter as steep would stretch the pulses next to a change of bit. The
// output is the input's sample for sample: sample N out is sample N in,
// filtered, handed over once the samples after it have come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class BandFilter {
 public:
  explicit BandFilter(std::uint32_t RATE);
  // The next samples of the recording. Returns the filtered samples now
  // ready, following on from those returned before; valid until the next call.
  std::span<const float> PUSH(std::span<const float> SAMPLES);
  // The recording has ended: the rest, as if silence followed.
  std::span<const float> FINISH();
  // Samples come out in blocks of this many, counted from the recording's
  // start (the last one perhaps short); and with them the peak of each block
  // of the last output, of either sign.
  std::size_t BLOCK() const { return block_; }
  std::span<const float> PEAKS() const { return peaks_; }

 private:
  void SUM_BLOCKS();
  std::span<const float> OUTPUT(std::int64_t UP_TO_BLOCK);

  std::size_t block_;           // samples summed together for the local mean
  std::int64_t reach_;          // blocks on each side of a boundary in its mean
  std::vector<float> weights_;  // of the blocks around a boundary, first to last
  std::vector<float> ramp_;     // a sample's place in its block, 0 to 1

  std::vector<float> in_;     // input from in_base_ on, a whole block's start
  std::int64_t in_base_ = 0;  // recording index of in_[0]
  std::vector<float> sums_;   // block sums from block sums_base_ on
  std::int64_t sums_base_ = 0;
  std::int64_t next_block_ = 0;  // the first block not yet handed over
  std::int64_t total_ = 0;       // samples pushed
  std::vector<float> knots_, out_, peaks_;
};
