// Ahead of the low-pass: a click (a spark on the line, a scratch, a bad
// sample in a copy) is a run of one to a few samples far louder than the
// signal about it. Left in, a click inside a pulse makes two crossings of
// its own, and one over an edge moves the edge; the decoder cannot tell
// either from a short pulse. So a run of up to five samples (at 44.1 kHz,
// scaled with the rate; two such runs touching, of either sign, count as
// one) beyond 1.5 times the signal's swing there is taken out. Where the
// samples either side of it lie on one level, a line between them bridges
// it; where they lie either side of an edge, the edge is put back where
// the halves about it say, each pulse being one period of two like halves.
//
// The swing about a sample is the median of the peaks of nine blocks of 8
// samples (a 1 bit's half at 44.1 kHz), its own and four either side. A
// click raises the peak of a block or two, not the median; a level that
// steps (a lead-in out of silence, the ends of a dropout) moves the median
// with it. A run is a click's only where it leaves what the samples before
// it foretell, and what those after it tell, by half the swing or more:
// the top of a swell of noise or hum rises into the bound and out of it a
// little at a time. Nor is anything under -30 dBFS a click's, nor anything
// at all below 22.05 kHz, where a 1 bit's half is no longer than a click.
// A clean or merely noisy recording comes through as it was, sample for
// sample.
//
// The blocks lie at fixed places from the recording's start, and a sample
// out depends on the eight blocks after its own and six before: a reading
// begun anywhere gives, a few blocks on, what one from the start does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tapescan {

class ClickFilter {
 public:
  explicit ClickFilter(std::uint32_t rate);
  // As new, for a reading begun at sample ORIGIN of the recording, with the
  // storage it has grown.
  void restart(std::uint64_t origin = 0);
  // The next samples of the recording in; those now ready out, in order:
  // all of them in the end, none added. Valid until the next call.
  std::span<const float> push(std::span<const float> samples);
  // The recording has ended: the rest, as if silence followed.
  std::span<const float> finish();

  std::size_t block() const { return block_; }
  std::size_t longest() const { return longest_; }

 private:
  void measure();
  void screen(std::size_t first, std::size_t n);
  float bound(std::size_t block) const;
  void settle(std::size_t block);
  bool departs(std::size_t i, std::size_t n, float bound) const;
  void bridge(std::size_t i, std::size_t n, float bound);
  std::span<const float> ready(std::size_t end);

  std::size_t block_, longest_;
  bool active_;  // at the rate
  // The samples from the start of a few blocks before the next to settle,
  // and the peak of each whole block of them.
  std::vector<float> x_, peaks_;
  std::vector<std::uint32_t> louder_;  // scratch: SCREEN's
  std::size_t settled_ = 0;  // blocks of X_ settled
  std::size_t judged_ = 0;   // samples of X_ judged
  std::size_t given_ = 0;    // samples of X_ handed out (or silence before ORIGIN)
};

}  // namespace tapescan
