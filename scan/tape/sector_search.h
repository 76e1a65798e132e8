// After a glitch inside a data block (a click, a short dropout, a burst of
// noise), the place of a later sector found again in the bits that follow,
// so that one glitch costs one sector rather than the rest of the block. The
// parser knows which sectors can come next, with their numbers and size
// bytes; wherever the bits show one of them, that place is held to the
// sector's end and taken only when the sector's CRC checks there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "scan/decode/pulse_decoder.h"

namespace tapescan {

struct SectorTarget {
  std::uint8_t number = 0;
  std::uint8_t size_byte = 0;
  std::uint16_t crc_start = 0;  // sector 1: the register after the data block head
};

struct SectorFound {
  std::size_t target = 0;  // index into the targets
  // The whole bytes read since the last glitch that end where the sector
  // starts: the tail of the damaged sector, in place if that glitch only
  // added or lost bits. What came between two glitches has no known place.
  std::vector<std::uint8_t> before;
  std::vector<bool> bits_before;  // every bit read since the search began, up to the sector
  // Where in those bits another glitch came last, 0 for none.
  std::size_t last_glitch = 0;
  std::vector<std::uint8_t> bytes;  // the sector, number byte to CRC word
  std::vector<SamplePos> byte_pos;  // where each of its bytes starts
};

class SectorSearch {
 public:
  // Gives up after max_bits bits without a sector.
  SectorSearch(std::vector<SectorTarget> targets, std::size_t max_bits);
  // The next bit read, starting at POS; the sector once it is found.
  std::optional<SectorFound> add(bool one, SamplePos pos);
  bool gave_up() const { return bits_.size() > max_bits_; }
  // Another glitch, before the next bit: the bytes before it are not
  // counted back.
  void glitch() { since_glitch_ = bits_.size(); }

 private:
  struct Candidate {
    std::size_t target, start, end;  // bit indices
  };
  SectorFound taken(const Candidate& c) const;
  std::uint8_t byte_at(std::size_t bit) const;

  std::vector<SectorTarget> targets_;
  std::size_t max_bits_;
  std::vector<bool> bits_;
  std::vector<SamplePos> pos_;
  std::size_t since_glitch_ = 0;  // the first bit after the last glitch
  std::uint16_t last16_ = 0;      // the last sixteen bits, the latest at the top
  std::vector<Candidate> open_;
};

}  // namespace tapescan
