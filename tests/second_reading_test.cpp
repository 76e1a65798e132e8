// A second reading's intact files taken in place of what the first reading
// made of the same tape. The readings here are scans of converter
// recordings, the first damaged where no repair reaches: a sound pulse of
// the wrong bit value, or a click over a head block's start.
#include "scan/run/second_reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "scan/cli/scan_samples.h"
#include "tests/support/bytes.h"
#include "tests/support/tape_damage.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

// Two files, ONE then TWO, a second of silence between them.
const Signal& CLEAN() {
  static const Signal s = joined(tape_recording("ONE", varied_bytes(600, 1)), 1.0,
                                 tape_recording("TWO", varied_bytes(300, 2)));
  return s;
}

// One reading, as the first is.
ScanResult READING(const Signal& IN) {
  MemorySamples source(IN.s, {static_cast<std::uint32_t>(IN.rate), 1, "test"});
  return scan_samples(source, {.second_reading = false});
}

// Two bits of data byte 100 of sector 1 of block BLOCK read wrongly.
Signal SECTOR_DAMAGED(std::size_t BLOCK) {
  return bits_flipped(CLEAN(), {BLOCK, sector_byte(1, 100), 3}, 2);
}

struct Expected {
  std::string NAME;
  bool INTACT;
  bool SECOND_READING;
};

struct Case {
  const char* NAME;
  std::function<ScanResult()> FIRST;
  std::function<std::vector<TapeFile>()> AGAIN;
  std::vector<Expected> FILES;  // in order
};

TEST(SecondReading, IntactFilesTakeThePlaceOfWhatTheFirstMadeOfTheirTape) {
  const std::vector<Case> cases = {
      {"the damaged file of two, in its place",
       [] { return READING(SECTOR_DAMAGED(1)); },
       [] { return scanned_files(CLEAN()); },
       {{"ONE", true, true}, {"TWO", true, false}}},
      {"the second file, after the first",
       [] { return READING(SECTOR_DAMAGED(3)); },
       [] { return scanned_files(CLEAN()); },
       {{"ONE", true, false}, {"TWO", true, true}}},
      {"a second reading no better: the first's files stay",
       [] { return READING(SECTOR_DAMAGED(1)); },
       [] { return scanned_files(SECTOR_DAMAGED(1)); },
       {{"ONE", false, false}, {"TWO", true, false}}},
      {"where the first found nothing, the file is added before the next",
       [] {
         ScanResult r = READING(CLEAN());
         r.files.erase(r.files.begin());
         return r;
       },
       [] { return scanned_files(CLEAN()); },
       {{"ONE", true, true}, {"TWO", true, false}}},
  };
  for (const Case& c : cases) {
    ScanResult first = c.FIRST();
    take_second_reading(first, c.AGAIN());
    ASSERT_EQ(first.files.size(), c.FILES.size()) << c.NAME;
    for (std::size_t i = 0; i < c.FILES.size(); ++i) {
      EXPECT_EQ(first.files[i].name, c.FILES[i].NAME) << c.NAME << " " << i;
      EXPECT_EQ(first.files[i].intact(), c.FILES[i].INTACT) << c.NAME << " " << i;
      EXPECT_EQ(first.files[i].second_reading, c.FILES[i].SECOND_READING) << c.NAME << " " << i;
    }
  }
}

TEST(SecondReading, AHeadBlockTheFirstCouldNotReadGoesWithItsDataBlock) {
  // ONE's head block from its sync byte on silenced: the first reading has
  // an unreadable block and a data block without its head. The second
  // reading's file covers both.
  Signal silenced = CLEAN();
  const TapeBlock head = *scanned_files(silenced).at(0).head;
  std::fill(silenced.s.begin() + head.byte_pos.at(1), silenced.s.begin() + head.byte_pos.at(3),
            0.0f);
  ScanResult first = READING(silenced);
  ASSERT_EQ(first.stray.size(), 1u);
  ASSERT_EQ(first.files.size(), 2u);
  ASSERT_FALSE(first.files[0].head);
  take_second_reading(first, scanned_files(CLEAN()));
  ASSERT_EQ(first.files.size(), 2u);
  EXPECT_TRUE(first.stray.empty());
  EXPECT_EQ(first.files[0].name, "ONE");
  EXPECT_TRUE(first.files[0].intact() && first.files[0].second_reading);
  EXPECT_EQ(first.files[1].name, "TWO");
  EXPECT_FALSE(first.files[1].second_reading);
}

}  // namespace
