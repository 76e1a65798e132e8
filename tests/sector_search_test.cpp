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
std::vector<std::uint8_t> sector(std::uint8_t number, std::uint16_t start = 0) {
  std::vector<std::uint8_t> s = {number, 0};
  for (std::size_t i = 0; i < SECTOR_SIZE; ++i)
    s.push_back(static_cast<std::uint8_t>(i * 7 + number * 31));
  s.push_back(number == 4 ? END_FLAG_LAST : END_FLAG_MORE);
  std::uint16_t crc = BYTES_CRC(s, start);
  s.push_back(static_cast<std::uint8_t>(crc));
  s.push_back(static_cast<std::uint8_t>(crc >> 8));
  return s;
}

std::vector<bool> bits_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<bool> bits;
  for (std::uint8_t b : bytes) {
    for (int i = 0; i < 8; ++i)
      bits.push_back(((b >> i) & 1) != 0);
  }
  return bits;
}

void append(std::vector<bool>& to, const std::vector<bool>& bits) {
  to.insert(to.end(), bits.begin(), bits.end());
}

struct Fed {
  std::optional<SectorFound> found;
  std::size_t bits = 0;  // bits fed up to the find, or all
  bool gave_up = false;
};

Fed feed(SectorSearch& search, const std::vector<bool>& bits) {
  Fed fed;
  for (bool b : bits) {
    ++fed.bits;
    if ((fed.found = search.add(b, static_cast<SamplePos>(100 * fed.bits)))) return fed;
  }
  fed.gave_up = search.gave_up();
  return fed;
}

constexpr std::size_t kWindow = 3 * 8 * (SECTOR_SIZE + SECTOR_FRAME);

const std::vector<SectorTarget> kAfterTwo = {{3, 0, 0}, {4, 0, 0}};

// The glitch in sector 2: what was left of it after the glitch, with BITS
// bits less (or more, negative) than it should have.
std::vector<bool> tail_of_two(long bits_lost) {
  std::vector<bool> all = bits_of(sector(2));
  auto from = static_cast<std::size_t>(static_cast<long>(all.size()) / 2 + bits_lost);
  std::vector<bool> tail(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  return tail;
}

TEST(SectorSearch, FindsTheNextSectorAndTheDamagedOnesTailInPlace) {
  for (long lost : {0L, 3L, 8L, 13L, -5L}) {
    SCOPED_TRACE("bits lost " + std::to_string(lost));
    SectorSearch search(kAfterTwo, kWindow);
    std::vector<bool> bits = tail_of_two(lost);
    std::size_t tail_bits = bits.size();
    append(bits, bits_of(sector(3)));
    append(bits, bits_of(sector(4)));
    Fed fed = feed(search, bits);
    ASSERT_TRUE(fed.found);
    EXPECT_EQ(fed.found->target, 0u);
    EXPECT_EQ(fed.found->bytes, sector(3));
    EXPECT_EQ(fed.bits, tail_bits + 8 * sector(3).size());  // at once, not later
    // Sector 3's first byte starts with bit TAIL_BITS + 1 (positions 100 apart).
    EXPECT_EQ(fed.found->byte_pos.front(), static_cast<SamplePos>(100 * (tail_bits + 1)));
    // The tail, back from where sector 3 starts, is sector 2's own end.
    auto two = sector(2);
    const auto& before = fed.found->before;
    EXPECT_EQ(before.size(), tail_bits / 8);
    EXPECT_TRUE(std::equal(before.rbegin(), before.rend(), two.rbegin()));
  }
}

// A second glitch in the tail: what came before it has no known place, so
// only the bytes after it are counted back.
TEST(SectorSearch, AnotherGlitchEndsTheTailCountedBack) {
  std::vector<bool> tail = tail_of_two(3);
  const std::size_t at = 300;  // bits of the tail before the second glitch
  SectorSearch search(kAfterTwo, kWindow);
  EXPECT_FALSE(feed(search, std::vector<bool>(tail.begin(), tail.begin() + at)).found);
  search.glitch();
  std::vector<bool> bits = {true, false, true, true, false};  // noise it added
  std::size_t after = tail.size() - at - 2;                   // and two bits it ate
  bits.insert(bits.end(), tail.end() - static_cast<std::ptrdiff_t>(after), tail.end());
  append(bits, bits_of(sector(3)));
  Fed fed = feed(search, bits);
  ASSERT_TRUE(fed.found);
  EXPECT_EQ(fed.found->last_glitch, at);
  EXPECT_EQ(fed.found->bits_before.size(), at + 5 + after);
  const auto& before = fed.found->before;
  auto two = sector(2);
  // Whole bytes from the glitch on; those of the tail alone are sector 2's.
  EXPECT_EQ(before.size(), (5 + after) / 8);
  EXPECT_TRUE(std::equal(before.rbegin(), before.rbegin() + static_cast<std::ptrdiff_t>(after / 8),
                         two.rbegin()));
}

TEST(SectorSearch, TakesAPlaceOnlyWhereTheCrcChecks) {
  // The tail holds a false start: sector 3's number and size byte, then junk.
  std::vector<bool> bits = bits_of({0x5A, 3, 0, 0x11, 0x22});
  append(bits, tail_of_two(2));
  append(bits, bits_of(sector(3)));
  SectorSearch search(kAfterTwo, kWindow);
  Fed fed = feed(search, bits);
  ASSERT_TRUE(fed.found);
  EXPECT_EQ(fed.found->bytes, sector(3));
}

TEST(SectorSearch, ANextSectorDamagedTooLeavesTheOneAfter) {
  std::vector<bool> bits = tail_of_two(1);
  auto three = sector(3);
  three[100] ^= 0x10;
  append(bits, bits_of(three));
  append(bits, bits_of(sector(4)));
  SectorSearch search(kAfterTwo, kWindow);
  Fed fed = feed(search, bits);
  ASSERT_TRUE(fed.found);
  EXPECT_EQ(fed.found->target, 1u);
  EXPECT_EQ(fed.found->bytes, sector(4));
}

TEST(SectorSearch, SectorOneIsCheckedFromTheDataBlockHead) {
  const std::vector<std::uint8_t> head = {SYNC_BYTE, DATA_BLOCK, NON_BUFFERED, NOT_PROTECTED, 4};
  std::uint16_t start = BYTES_CRC(head);
  std::vector<bool> bits(37, true);  // what the glitch left
  append(bits, bits_of(sector(1, start)));
  SectorSearch plain({{1, 0, 0}}, kWindow);
  EXPECT_FALSE(feed(plain, bits).found);
  SectorSearch from_head({{1, 0, start}}, kWindow);
  Fed fed = feed(from_head, bits);
  ASSERT_TRUE(fed.found);
  EXPECT_EQ(fed.found->bytes, sector(1, start));
}

TEST(SectorSearch, GivesUpAfterItsWindow) {
  std::vector<bool> noise;
  for (std::size_t i = 0; i < 2000; ++i)
    noise.push_back(((i * 2654435761u) >> 13 & 1) != 0);
  SectorSearch search(kAfterTwo, 1000);
  Fed fed = feed(search, noise);
  EXPECT_FALSE(fed.found);
  EXPECT_TRUE(fed.gave_up);
}

}  // namespace
