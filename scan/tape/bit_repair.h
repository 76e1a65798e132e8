// Weak bits repaired by the CRC. The decoder says, for each bit decision, how
// close its period came to the 1/0 threshold, and whether it was decided
// with the bit before it (the two then stand or fall together). Where a
// sector's CRC fails, the few least confident decisions (a bit, or such a
// pair of bits) are flipped, each alone and then each two of them, and a
// repair is kept only when the CRC then checks.
//
// Why the set is this small: the tape's CRC-16 catches every error of one or
// two bits in a sector and, its polynomial having the factor x + 1, every
// error of an odd number of bits; an even error of four bits or more passes
// about once in 32,400. A try changes the parity of what is left wrong when
// it flips an odd number of bits and keeps it when it flips an even number,
// so for any error only the tries of one parity can pass falsely; at most
// three of each parity are made: at most 3 in 32,400, under 1 in 10,000.
// docs/recovery.md has the arithmetic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "scan/decode/pulse_decoder.h"  // WEAK_MARGIN: which decisions are doubtful

// Decisions offered for repair, at most.
inline constexpr std::size_t REPAIR_CANDIDATES = 3;

struct WeakBit {
  std::size_t BIT = 0;  // byte index * 8 + bit index (bit 0 first on tape)
  float MARGIN = 1;
  std::int64_t POS = 0;  // where it starts in the recording
  bool TIED = false;     // stands or falls with the bit before it
};

// A decision to flip: one bit, or a bit and the one tied to it.
struct WeakUnit {
  std::array<WeakBit, 2> BITS{};
  std::size_t COUNT = 0;
  float MARGIN = 1;  // the lesser of its bits'
  std::span<const WeakBit> FLIPPED() const { return std::span(BITS).first(COUNT); }
};

// The least confident of the decisions offered (below WEAK_MARGIN), the
// earliest first among equals. A bit tied to the one offered just before
// it joins that one's decision.
class WeakestBits {
 public:
  void OFFER(const WeakBit& BIT);
  std::span<const WeakUnit> UNITS() const { return std::span(units_).first(count_); }
  void CLEAR() {
    count_ = 0;
    have_last_ = false;
  }

 private:
  void INSERT(const WeakUnit& UNIT);
  std::array<WeakUnit, REPAIR_CANDIDATES> units_{};
  std::size_t count_ = 0;
  WeakBit last_;  // the bit offered last, which the next may be tied to
  bool have_last_ = false;
};

// CHECKED: the bytes a CRC covers and its word, as CRC_MATCHES takes them;
// CANDIDATES index its bits. Flips each candidate alone, then each bit of a
// pair alone, then each two candidates, at most REPAIR_CANDIDATES tries of
// either parity; at the first after which the CRC matches, returns the bit
// indices flipped, in order. When none does, CHECKED is left as it was.
std::optional<std::vector<std::size_t>> REPAIR_BY_CRC(std::span<std::uint8_t> CHECKED,
                                                      std::span<const WeakUnit> CANDIDATES,
                                                      std::uint16_t START = 0);
