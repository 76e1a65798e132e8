#include "scan/bit_repair.h"

#include <algorithm>

#include "format/crc.h"

namespace {

void FLIP(std::span<std::uint8_t> BYTES, std::size_t BIT) {
  BYTES[BIT / 8] ^= static_cast<std::uint8_t>(1u << (BIT % 8));
}

}  // namespace

void WeakestBits::OFFER(const WeakBit& BIT) {
  if (!(BIT.MARGIN < WEAK_MARGIN)) return;
  // Kept in order of margin: the new one goes in before the first it beats.
  std::size_t at = count_;
  while (at > 0 && BIT.MARGIN < bits_[at - 1].MARGIN)
    --at;
  if (at == bits_.size()) return;
  if (count_ < bits_.size()) ++count_;
  for (std::size_t i = count_ - 1; i > at; --i)
    bits_[i] = bits_[i - 1];
  bits_[at] = BIT;
}

std::optional<std::vector<std::size_t>> REPAIR_BY_CRC(std::span<std::uint8_t> CHECKED,
                                                      std::span<const WeakBit> CANDIDATES,
                                                      std::uint16_t START) {
  auto tried = [&](std::vector<std::size_t> BITS) -> std::optional<std::vector<std::size_t>> {
    for (std::size_t b : BITS)
      FLIP(CHECKED, b);
    if (CRC_MATCHES(CHECKED, START)) return BITS;
    for (std::size_t b : BITS)
      FLIP(CHECKED, b);
    return std::nullopt;
  };
  for (const WeakBit& w : CANDIDATES) {
    if (auto r = tried({w.BIT})) return r;
  }
  for (std::size_t i = 0; i < CANDIDATES.size(); ++i) {
    for (std::size_t j = i + 1; j < CANDIDATES.size(); ++j) {
      std::size_t a = CANDIDATES[i].BIT, b = CANDIDATES[j].BIT;
      if (auto r = tried({std::min(a, b), std::max(a, b)})) return r;
    }
  }
  return std::nullopt;
}
