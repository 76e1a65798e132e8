#include "scan/tape/bit_repair.h"

#include <algorithm>

#include "format/crc.h"

namespace tapescan {

namespace {

void flip(std::span<std::uint8_t> bytes, std::size_t bit) {
  bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
}

}  // namespace

void WeakestBits::offer(const WeakBit& bit) {
  if (!(bit.margin < kWeakMargin)) return;
  WeakUnit unit{{bit}, 1, bit.margin};
  if (bit.tied && have_last_ && last_.bit + 1 == bit.bit) {
    const auto end = units_.begin() + static_cast<std::ptrdiff_t>(count_);
    const auto held = std::find_if(units_.begin(), end, [this](const WeakUnit& u) {
      const std::span<const WeakBit> bits = u.flipped();
      return std::any_of(bits.begin(), bits.end(),
                         [this](const WeakBit& w) { return w.bit == last_.bit; });
    });
    // The bit before leaves its own place, where it has one, for the
    // pair's. Where it is already half of a pair (ties run on through
    // doubtful bits), the two pairs share it.
    if (held != end && held->count == 1) {
      std::copy(held + 1, end, held);
      --count_;
    }
    unit = {{last_, bit}, 2, std::min(last_.margin, bit.margin)};
  }
  last_ = bit;
  have_last_ = true;
  insert(unit);
}

void WeakestBits::insert(const WeakUnit& unit) {
  // Kept in order of margin: the new one goes in before the first it beats.
  std::size_t at = count_;
  while (at > 0 && unit.margin < units_[at - 1].margin)
    --at;
  if (at == units_.size()) return;
  if (count_ < units_.size()) ++count_;
  for (std::size_t i = count_ - 1; i > at; --i)
    units_[i] = units_[i - 1];
  units_[at] = unit;
}

std::optional<std::vector<std::size_t>> repair_by_crc(std::span<std::uint8_t> checked,
                                                      std::span<const WeakUnit> candidates,
                                                      std::uint16_t start) {
  // Tries made of each parity of the bits they flip: only those of the
  // tape's error's parity can pass falsely. Pairs that share a bit flip it
  // twice, that is not at all; a try that flips what one before did is not
  // made again.
  std::array<std::size_t, 2> made{};
  std::vector<std::vector<std::size_t>> done;
  auto tried = [&](std::vector<std::size_t> bits) -> std::optional<std::vector<std::size_t>> {
    std::sort(bits.begin(), bits.end());
    for (std::size_t i = 0; i + 1 < bits.size();) {
      if (bits[i] == bits[i + 1])
        bits.erase(bits.begin() + static_cast<std::ptrdiff_t>(i),
                   bits.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      else
        ++i;
    }
    if (bits.empty() || std::find(done.begin(), done.end(), bits) != done.end())
      return std::nullopt;
    if (made[bits.size() % 2]++ >= kRepairCandidates) return std::nullopt;
    done.push_back(bits);
    for (std::size_t b : bits)
      flip(checked, b);
    if (CRC_MATCHES(checked, start)) return bits;
    for (std::size_t b : bits)
      flip(checked, b);
    return std::nullopt;
  };
  const auto bits_of = [&](std::initializer_list<std::size_t> units) {
    std::vector<std::size_t> bits;
    for (std::size_t u : units)
      for (const WeakBit& w : candidates[u].flipped())
        bits.push_back(w.bit);
    return bits;
  };
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto r = tried(bits_of({i}))) return r;
  }
  // A pair's bits alone: where noise moved more than the crossing between
  // them, either may be wrong by itself.
  for (const WeakUnit& u : candidates) {
    if (u.count < 2) continue;
    for (const WeakBit& w : u.flipped())
      if (auto r = tried({w.bit})) return r;
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      if (auto r = tried(bits_of({i, j}))) return r;
    }
  }
  return std::nullopt;
}

}  // namespace tapescan
