// Weak bits repaired by the CRC: the code's power that makes the repair
// sound, the repair itself, and the choice of candidates.
#include "scan/tape/bit_repair.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <unordered_set>

#include "format/crc.h"
#include "format/tape_layout.h"

using namespace tapescan;

namespace {

// The most a CRC covers: sector 1, from the data block head's sync byte to
// its end flag, then the CRC word.
constexpr std::size_t kLongestChecked = (BLOCK_HEAD - AT_SYNC) + SECTOR_SIZE + SECTOR_FRAME;

std::vector<std::uint8_t> sector_with_crc(unsigned salt) {
  std::vector<std::uint8_t> b(kLongestChecked - 2);
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(i * 37 + salt + (i >> 3));
  std::uint16_t crc = BYTES_CRC(b);
  b.push_back(static_cast<std::uint8_t>(crc));
  b.push_back(static_cast<std::uint8_t>(crc >> 8));
  return b;
}

void flip(std::vector<std::uint8_t>& b, std::size_t bit) {
  b[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
}

TEST(BitRepair, TheCrcCatchesEveryErrorOfUpToThreeBitsAndEveryOddOne) {
  // What flipping each bit alone does to the check (computed against
  // stored); flips add up, so an error escapes only where these cancel.
  std::vector<std::uint8_t> zero(kLongestChecked, 0);
  std::vector<std::uint16_t> syndrome;
  for (std::size_t bit = 0; bit < 8 * zero.size(); ++bit) {
    flip(zero, bit);
    std::size_t n = zero.size() - 2;
    syndrome.push_back(static_cast<std::uint16_t>(BYTES_CRC(std::span(zero).first(n)) ^
                                                  (zero[n] | zero[n + 1] << 8)));
    flip(zero, bit);
  }
  // Each flip changes an odd number of check bits, so an odd number of
  // flips can never cancel out.
  for (std::uint16_t s : syndrome)
    ASSERT_EQ(std::popcount(s) % 2, 1) << s;
  std::unordered_set<std::uint16_t> seen(syndrome.begin(), syndrome.end());
  // One bit: no zero syndrome; two: no two alike.
  ASSERT_EQ(seen.count(0), 0u);
  ASSERT_EQ(seen.size(), syndrome.size());
  // Three: no pair adds up to a third.
  std::size_t escapes = 0;
  for (std::size_t a = 0; a < syndrome.size(); ++a) {
    for (std::size_t b = a + 1; b < syndrome.size(); ++b)
      escapes += seen.count(static_cast<std::uint16_t>(syndrome[a] ^ syndrome[b]));
  }
  EXPECT_EQ(escapes, 0u);
}

struct RepairCase {
  const char* name;
  std::vector<std::size_t> wrong;                    // bits read wrongly
  std::vector<std::vector<std::size_t>> candidates;  // the least confident decisions' bits
  bool repaired;
};

TEST(BitRepair, OnlyTheWeakBitsAreFlippedAndOnlyWhenTheCrcThenChecks) {
  const std::vector<RepairCase> cases = {
      {"one wrong bit among the candidates", {1000}, {{17}, {1000}, {2000}}, true},
      {"a wrong bit of the CRC word", {8 * kLongestChecked - 3}, {{8 * kLongestChecked - 3}}, true},
      {"two wrong bits, both candidates", {40, 1500}, {{1500}, {7}, {40}}, true},
      {"a pair decided together, wrong together", {40, 41}, {{7}, {40, 41}, {900}}, true},
      {"two pairs, the wrong one the less weak", {500, 501}, {{40, 41}, {500, 501}, {7}}, true},
      {"pairs sharing a bit, the outer two wrong", {50, 52}, {{51, 52}, {50, 51}}, true},
      {"a pair and a bit wrong: the fourth try of that parity, not made",
       {40, 41, 900},
       {{40, 41}, {7}, {900}},
       false},
      {"one wrong bit elsewhere", {1000}, {{17}, {999}, {2000}}, false},
      {"two wrong bits, one a candidate", {40, 1500}, {{40}, {7}, {8}}, false},
      {"ten wrong bits in a burst",
       {600, 601, 602, 603, 604, 605, 606, 607, 608, 609},
       {{600}, {601}, {602}},
       false},
      {"no candidates", {1000}, {}, false},
  };
  for (const RepairCase& c : cases) {
    const auto good = sector_with_crc(3);
    auto read = good;
    for (std::size_t b : c.wrong)
      flip(read, b);
    ASSERT_FALSE(CRC_MATCHES(read)) << c.name;
    std::vector<WeakUnit> weak;
    for (const std::vector<std::size_t>& bits : c.candidates) {
      WeakUnit u;
      for (std::size_t b : bits)
        u.bits[u.count++] = {b, 0.2f};
      weak.push_back(u);
    }
    const auto before = read;
    auto repair = repair_by_crc(read, weak);
    EXPECT_EQ(repair.has_value(), c.repaired) << c.name;
    if (c.repaired) {
      EXPECT_EQ(*repair, c.wrong) << c.name;
      EXPECT_EQ(read, good) << c.name;
    } else {
      EXPECT_EQ(read, before) << c.name;
    }
  }
}

TEST(BitRepair, TheStartOfTheRegisterCounts) {
  auto read = sector_with_crc(5);
  std::uint16_t start = 0x1234;
  std::size_t n = read.size() - 2;
  std::uint16_t crc = BYTES_CRC(std::span(read).first(n), start);
  read[n] = static_cast<std::uint8_t>(crc);
  read[n + 1] = static_cast<std::uint8_t>(crc >> 8);
  flip(read, 77);
  std::vector<WeakUnit> weak = {{{WeakBit{77, 0.1f}}, 1, 0.1f}};
  EXPECT_FALSE(repair_by_crc(read, weak).has_value());
  EXPECT_EQ(repair_by_crc(read, weak, start), std::vector<std::size_t>{77});
}

// The units offered, each as its bits.
std::vector<std::vector<std::size_t>> units_of(const WeakestBits& w) {
  std::vector<std::vector<std::size_t>> units;
  for (const WeakUnit& u : w.units()) {
    units.emplace_back();
    for (const WeakBit& b : u.flipped())
      units.back().push_back(b.bit);
  }
  return units;
}

TEST(WeakestBits, TheLeastConfidentBelowTheLimitEarliestFirstAmongEquals) {
  WeakestBits w;
  w.offer({1, 0.9f});  // a clean bit: never a candidate
  w.offer({2, 0.3f});
  w.offer({3, 0.4f});
  w.offer({4, 0.1f});
  w.offer({5, 0.3f});
  w.offer({6, 0.35f});
  w.offer({7, kWeakMargin});
  using Units = std::vector<std::vector<std::size_t>>;
  EXPECT_EQ(units_of(w), (Units{{4}, {2}, {5}}));
  w.clear();
  EXPECT_TRUE(w.units().empty());
}

TEST(WeakestBits, ABitTiedToTheOneBeforeTakesOnePlaceWithIt) {
  using Units = std::vector<std::vector<std::size_t>>;
  WeakestBits w;
  w.offer({10, 0.2f});
  w.offer({11, 0.2f, 0, true});  // with 10
  w.offer({20, 0.3f});
  w.offer({30, 0.25f});
  w.offer({31, 0.05f, 0, true});  // with 30, the pair now the weakest
  w.offer({40, 0.1f, 0, true});   // tied to 39, which was sure: alone
  EXPECT_EQ(units_of(w), (Units{{30, 31}, {40}, {10, 11}}));
  // Ties that run on: two pairs share the bit between them.
  w.clear();
  w.offer({50, 0.2f});
  w.offer({51, 0.2f, 0, true});
  w.offer({52, 0.1f, 0, true});
  EXPECT_EQ(units_of(w), (Units{{51, 52}, {50, 51}}));
  // A tie does not reach across a CLEAR, the start of the next sector's
  // bits.
  w.clear();
  w.offer({41, 0.1f, 0, true});
  EXPECT_EQ(units_of(w), (Units{{41}}));
}

}  // namespace
