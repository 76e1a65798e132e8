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

#include "scan/decode/pulse_decoder.h"  // kWeakMargin: which decisions are doubtful

namespace tapescan {

// Decisions offered for repair, at most.
inline constexpr std::size_t kRepairCandidates = 3;

struct WeakBit {
  std::size_t bit = 0;  // byte index * 8 + bit index (bit 0 first on tape)
  float margin = 1;
  std::int64_t pos = 0;  // where it starts in the recording
  bool tied = false;     // stands or falls with the bit before it
};

// A decision to flip: one bit, or a bit and the one tied to it.
struct WeakUnit {
  std::array<WeakBit, 2> bits{};
  std::size_t count = 0;
  float margin = 1;  // the lesser of its bits'
  std::span<const WeakBit> flipped() const { return std::span(bits).first(count); }
};

// The least confident of the decisions offered (below kWeakMargin), the
// earliest first among equals. A bit tied to the one offered just before
// it joins that one's decision.
class WeakestBits {
 public:
  void offer(const WeakBit& bit);
  std::span<const WeakUnit> units() const { return std::span(units_).first(count_); }
  void clear() {
    count_ = 0;
    have_last_ = false;
  }

 private:
  void insert(const WeakUnit& unit);
  std::array<WeakUnit, kRepairCandidates> units_{};
  std::size_t count_ = 0;
  WeakBit last_;  // the bit offered last, which the next may be tied to
  bool have_last_ = false;
};

// CHECKED: the bytes a CRC covers and its word, as CRC_MATCHES takes them;
// CANDIDATES index its bits. Flips each candidate alone, then each bit of a
// pair alone, then each two candidates, at most kRepairCandidates tries of
// either parity; at the first after which the CRC matches, returns the bit
// indices flipped, in order. When none does, CHECKED is left as it was.
std::optional<std::vector<std::size_t>> repair_by_crc(std::span<std::uint8_t> checked,
                                                      std::span<const WeakUnit> candidates,
                                                      std::uint16_t start = 0);

}  // namespace tapescan
