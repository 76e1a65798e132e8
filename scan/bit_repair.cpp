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
  WeakUnit unit{{BIT}, 1, BIT.MARGIN};
  if (BIT.TIED && have_last_ && last_.BIT + 1 == BIT.BIT) {
    // The bit before leaves its own place, where it has one, for the pair's.
    for (std::size_t i = 0; i < count_; ++i) {
      if (units_[i].COUNT == 1 && units_[i].BITS[0].BIT == last_.BIT) {
        std::copy(units_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  units_.begin() + static_cast<std::ptrdiff_t>(count_),
                  units_.begin() + static_cast<std::ptrdiff_t>(i));
        --count_;
        break;
      }
    }
    unit = {{last_, BIT}, 2, std::min(last_.MARGIN, BIT.MARGIN)};
  }
  last_ = BIT;
  have_last_ = true;
  INSERT(unit);
}

void WeakestBits::INSERT(const WeakUnit& UNIT) {
  // Kept in order of margin: the new one goes in before the first it beats.
  std::size_t at = count_;
  while (at > 0 && UNIT.MARGIN < units_[at - 1].MARGIN)
    --at;
  if (at == units_.size()) return;
  if (count_ < units_.size()) ++count_;
  for (std::size_t i = count_ - 1; i > at; --i)
    units_[i] = units_[i - 1];
  units_[at] = UNIT;
}

std::optional<std::vector<std::size_t>> REPAIR_BY_CRC(std::span<std::uint8_t> CHECKED,
                                                      std::span<const WeakUnit> CANDIDATES,
                                                      std::uint16_t START) {
  // Tries made of each parity of the bits they flip: only those of the
  // tape's error's parity can pass falsely.
  std::array<std::size_t, 2> made{};
  auto tried = [&](std::vector<std::size_t> BITS) -> std::optional<std::vector<std::size_t>> {
    if (made[BITS.size() % 2]++ >= REPAIR_CANDIDATES) return std::nullopt;
    for (std::size_t b : BITS)
      FLIP(CHECKED, b);
    if (CRC_MATCHES(CHECKED, START)) {
      std::sort(BITS.begin(), BITS.end());
      return BITS;
    }
    for (std::size_t b : BITS)
      FLIP(CHECKED, b);
    return std::nullopt;
  };
  const auto bits_of = [&](std::initializer_list<std::size_t> UNITS) {
    std::vector<std::size_t> bits;
    for (std::size_t u : UNITS)
      for (const WeakBit& w : CANDIDATES[u].FLIPPED())
        bits.push_back(w.BIT);
    return bits;
  };
  for (std::size_t i = 0; i < CANDIDATES.size(); ++i) {
    if (auto r = tried(bits_of({i}))) return r;
  }
  // A pair's bits alone: where noise moved more than the crossing between
  // them, either may be wrong by itself.
  for (const WeakUnit& u : CANDIDATES) {
    if (u.COUNT < 2) continue;
    for (const WeakBit& w : u.FLIPPED())
      if (auto r = tried({w.BIT})) return r;
  }
  for (std::size_t i = 0; i < CANDIDATES.size(); ++i) {
    for (std::size_t j = i + 1; j < CANDIDATES.size(); ++j) {
      if (auto r = tried(bits_of({i, j}))) return r;
    }
  }
  return std::nullopt;
}
