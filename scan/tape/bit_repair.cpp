#include "scan/tape/bit_repair.h"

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
    const auto end = units_.begin() + static_cast<std::ptrdiff_t>(count_);
    const auto held = std::find_if(units_.begin(), end, [this](const WeakUnit& U) {
      const std::span<const WeakBit> bits = U.FLIPPED();
      return std::any_of(bits.begin(), bits.end(),
                         [this](const WeakBit& W) { return W.BIT == last_.BIT; });
    });
    // The bit before leaves its own place, where it has one, for the
    // pair's. Where it is already half of a pair (ties run on through
    // doubtful bits), the two pairs share it.
    if (held != end && held->COUNT == 1) {
      std::copy(held + 1, end, held);
      --count_;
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
  // tape's error's parity can pass falsely. Pairs that share a bit flip it
  // twice, that is not at all; a try that flips what one before did is not
  // made again.
  std::array<std::size_t, 2> made{};
  std::vector<std::vector<std::size_t>> done;
  auto tried = [&](std::vector<std::size_t> BITS) -> std::optional<std::vector<std::size_t>> {
    std::sort(BITS.begin(), BITS.end());
    for (std::size_t i = 0; i + 1 < BITS.size();) {
      if (BITS[i] == BITS[i + 1])
        BITS.erase(BITS.begin() + static_cast<std::ptrdiff_t>(i),
                   BITS.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      else
        ++i;
    }
    if (BITS.empty() || std::find(done.begin(), done.end(), BITS) != done.end())
      return std::nullopt;
    if (made[BITS.size() % 2]++ >= REPAIR_CANDIDATES) return std::nullopt;
    done.push_back(BITS);
    for (std::size_t b : BITS)
      FLIP(CHECKED, b);
    if (CRC_MATCHES(CHECKED, START)) return BITS;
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
