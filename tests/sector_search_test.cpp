// The search for the next sector after a glitch, on bit streams laid out as
// the tape lays them out: the damaged sector's tail, with bits lost or added
// at the glitch, then the sectors that follow.
#include "scan/tape/sector_search.h"

#include <gtest/gtest.h>

#include <string>

#include "format/crc.h"
#include "format/tape_layout.h"

using namespace tapescan;

namespace {

// Sector NUMBER of a file of four full sectors, with its CRC from START.
std::vector<std::uint8_t> SECTOR(std::uint8_t NUMBER, std::uint16_t START = 0) {
  std::vector<std::uint8_t> s = {NUMBER, 0};
  for (std::size_t i = 0; i < SECTOR_SIZE; ++i)
    s.push_back(static_cast<std::uint8_t>(i * 7 + NUMBER * 31));
  s.push_back(NUMBER == 4 ? END_FLAG_LAST : END_FLAG_MORE);
  std::uint16_t crc = BYTES_CRC(s, START);
  s.push_back(static_cast<std::uint8_t>(crc));
  s.push_back(static_cast<std::uint8_t>(crc >> 8));
  return s;
}

std::vector<bool> BITS_OF(const std::vector<std::uint8_t>& BYTES) {
  std::vector<bool> bits;
  for (std::uint8_t b : BYTES) {
    for (int i = 0; i < 8; ++i)
      bits.push_back(((b >> i) & 1) != 0);
  }
  return bits;
}

void APPEND(std::vector<bool>& TO, const std::vector<bool>& BITS) {
  TO.insert(TO.end(), BITS.begin(), BITS.end());
}

struct Fed {
  std::optional<SectorFound> FOUND;
  std::size_t BITS = 0;  // bits fed up to the find, or all
  bool GAVE_UP = false;
};

Fed FEED(SectorSearch& SEARCH, const std::vector<bool>& BITS) {
  Fed fed;
  for (bool b : BITS) {
    ++fed.BITS;
    if ((fed.FOUND = SEARCH.add(b, static_cast<SamplePos>(100 * fed.BITS)))) return fed;
  }
  fed.GAVE_UP = SEARCH.gave_up();
  return fed;
}

constexpr std::size_t WINDOW = 3 * 8 * (SECTOR_SIZE + SECTOR_FRAME);

const std::vector<SectorTarget> AFTER_TWO = {{3, 0, 0}, {4, 0, 0}};

// The glitch in sector 2: what was left of it after the glitch, with BITS
// bits less (or more, negative) than it should have.
std::vector<bool> TAIL_OF_TWO(long BITS_LOST) {
  std::vector<bool> all = BITS_OF(SECTOR(2));
  auto from = static_cast<std::size_t>(static_cast<long>(all.size()) / 2 + BITS_LOST);
  std::vector<bool> tail(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  return tail;
}

TEST(SectorSearch, FindsTheNextSectorAndTheDamagedOnesTailInPlace) {
  for (long lost : {0L, 3L, 8L, 13L, -5L}) {
    SCOPED_TRACE("bits lost " + std::to_string(lost));
    SectorSearch search(AFTER_TWO, WINDOW);
    std::vector<bool> bits = TAIL_OF_TWO(lost);
    std::size_t tail_bits = bits.size();
    APPEND(bits, BITS_OF(SECTOR(3)));
    APPEND(bits, BITS_OF(SECTOR(4)));
    Fed fed = FEED(search, bits);
    ASSERT_TRUE(fed.FOUND);
    EXPECT_EQ(fed.FOUND->target, 0u);
    EXPECT_EQ(fed.FOUND->bytes, SECTOR(3));
    EXPECT_EQ(fed.BITS, tail_bits + 8 * SECTOR(3).size());  // at once, not later
    // Sector 3's first byte starts with bit TAIL_BITS + 1 (positions 100 apart).
    EXPECT_EQ(fed.FOUND->byte_pos.front(), static_cast<SamplePos>(100 * (tail_bits + 1)));
    // The tail, back from where sector 3 starts, is sector 2's own end.
    auto two = SECTOR(2);
    const auto& before = fed.FOUND->before;
    EXPECT_EQ(before.size(), tail_bits / 8);
    EXPECT_TRUE(std::equal(before.rbegin(), before.rend(), two.rbegin()));
  }
}

// A second glitch in the tail: what came before it has no known place, so
// only the bytes after it are counted back.
TEST(SectorSearch, AnotherGlitchEndsTheTailCountedBack) {
  std::vector<bool> tail = TAIL_OF_TWO(3);
  const std::size_t at = 300;  // bits of the tail before the second glitch
  SectorSearch search(AFTER_TWO, WINDOW);
  EXPECT_FALSE(FEED(search, std::vector<bool>(tail.begin(), tail.begin() + at)).FOUND);
  search.glitch();
  std::vector<bool> bits = {true, false, true, true, false};  // noise it added
  std::size_t after = tail.size() - at - 2;                   // and two bits it ate
  bits.insert(bits.end(), tail.end() - static_cast<std::ptrdiff_t>(after), tail.end());
  APPEND(bits, BITS_OF(SECTOR(3)));
  Fed fed = FEED(search, bits);
  ASSERT_TRUE(fed.FOUND);
  EXPECT_EQ(fed.FOUND->last_glitch, at);
  EXPECT_EQ(fed.FOUND->bits_before.size(), at + 5 + after);
  const auto& before = fed.FOUND->before;
  auto two = SECTOR(2);
  // Whole bytes from the glitch on; those of the tail alone are sector 2's.
  EXPECT_EQ(before.size(), (5 + after) / 8);
  EXPECT_TRUE(std::equal(before.rbegin(), before.rbegin() + static_cast<std::ptrdiff_t>(after / 8),
                         two.rbegin()));
}

TEST(SectorSearch, TakesAPlaceOnlyWhereTheCrcChecks) {
  // The tail holds a false start: sector 3's number and size byte, then junk.
  std::vector<bool> bits = BITS_OF({0x5A, 3, 0, 0x11, 0x22});
  APPEND(bits, TAIL_OF_TWO(2));
  APPEND(bits, BITS_OF(SECTOR(3)));
  SectorSearch search(AFTER_TWO, WINDOW);
  Fed fed = FEED(search, bits);
  ASSERT_TRUE(fed.FOUND);
  EXPECT_EQ(fed.FOUND->bytes, SECTOR(3));
}

TEST(SectorSearch, ANextSectorDamagedTooLeavesTheOneAfter) {
  std::vector<bool> bits = TAIL_OF_TWO(1);
  auto three = SECTOR(3);
  three[100] ^= 0x10;
  APPEND(bits, BITS_OF(three));
  APPEND(bits, BITS_OF(SECTOR(4)));
  SectorSearch search(AFTER_TWO, WINDOW);
  Fed fed = FEED(search, bits);
  ASSERT_TRUE(fed.FOUND);
  EXPECT_EQ(fed.FOUND->target, 1u);
  EXPECT_EQ(fed.FOUND->bytes, SECTOR(4));
}

TEST(SectorSearch, SectorOneIsCheckedFromTheDataBlockHead) {
  const std::vector<std::uint8_t> head = {SYNC_BYTE, DATA_BLOCK, NON_BUFFERED, NOT_PROTECTED, 4};
  std::uint16_t start = BYTES_CRC(head);
  std::vector<bool> bits(37, true);  // what the glitch left
  APPEND(bits, BITS_OF(SECTOR(1, start)));
  SectorSearch plain({{1, 0, 0}}, WINDOW);
  EXPECT_FALSE(FEED(plain, bits).FOUND);
  SectorSearch from_head({{1, 0, start}}, WINDOW);
  Fed fed = FEED(from_head, bits);
  ASSERT_TRUE(fed.FOUND);
  EXPECT_EQ(fed.FOUND->bytes, SECTOR(1, start));
}

TEST(SectorSearch, GivesUpAfterItsWindow) {
  std::vector<bool> noise;
  for (std::size_t i = 0; i < 2000; ++i)
    noise.push_back(((i * 2654435761u) >> 13 & 1) != 0);
  SectorSearch search(AFTER_TWO, 1000);
  Fed fed = FEED(search, noise);
  EXPECT_FALSE(fed.FOUND);
  EXPECT_TRUE(fed.GAVE_UP);
}

}  // namespace
