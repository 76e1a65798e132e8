// Weak bits repaired by the CRC. The decoder says, for each bit decision, how
// close its period came to the 1/0 threshold. Where a sector's CRC fails, the
// few least confident decisions are flipped, each alone and then each pair of
// them, and a repair is kept only when the CRC then checks.
//
// Why the set is this small: the tape's CRC-16 catches every error of one or
// two bits in a sector and, its polynomial having the factor x + 1, every
// error of an odd number of bits; an even error of four bits or more passes
// about once in 32,400. Flipping one bit changes the parity of what is left
// wrong and flipping two keeps it, so for any error only the three single
// tries or only the three pair tries can pass falsely: at most 3 in 32,400,
// under 1 in 10,000. With the true error among the candidates no wrong try
// passes at all, as any two pairs of three share a bit. docs/recovery.md has
// the arithmetic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Decisions offered for repair, at most.
inline constexpr std::size_t REPAIR_CANDIDATES = 3;
// A decision's margin: the distance of its period from the 1/0 threshold, in
// half the distance between a 1 and a 0 (a clean bit 1, on the threshold 0).
// Only decisions closer than this are doubtful enough to be flipped.
inline constexpr float WEAK_MARGIN = 0.5f;

struct WeakBit {
  std::size_t BIT = 0;  // byte index * 8 + bit index (bit 0 first on tape)
  float MARGIN = 1;
  std::int64_t POS = 0;  // where it starts in the recording
};

// The least confident of the decisions offered (below WEAK_MARGIN), the
// earliest first among equals.
class WeakestBits {
 public:
  void OFFER(const WeakBit& BIT);
  std::span<const WeakBit> BITS() const { return std::span(bits_).first(count_); }
  void CLEAR() { count_ = 0; }

 private:
  std::array<WeakBit, REPAIR_CANDIDATES> bits_{};
  std::size_t count_ = 0;
};

// CHECKED: the bytes a CRC covers and its word, as CRC_MATCHES takes them;
// CANDIDATES index its bits. Flips the fewest candidates (one, else two)
// after which the CRC matches and returns their bit indices, in order; when
// none does, CHECKED is left as it was.
std::optional<std::vector<std::size_t>> REPAIR_BY_CRC(std::span<std::uint8_t> CHECKED,
                                                      std::span<const WeakBit> CANDIDATES,
                                                      std::uint16_t START = 0);
