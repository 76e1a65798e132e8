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

namespace {

// Two files, ONE then TWO, a second of silence between them.
const Signal& CLEAN() {
  static const Signal s = JOINED(TAPE_RECORDING("ONE", VARIED_BYTES(600, 1)), 1.0,
                                 TAPE_RECORDING("TWO", VARIED_BYTES(300, 2)));
  return s;
}

// One reading, as the first is.
ScanResult READING(const Signal& IN) {
  MemorySamples source(IN.S, {static_cast<std::uint32_t>(IN.RATE), 1, "test"});
  return SCAN_SAMPLES(source, {.SECOND_READING = false});
}

// Two bits of data byte 100 of sector 1 of block BLOCK read wrongly.
Signal SECTOR_DAMAGED(std::size_t BLOCK) {
  return BITS_FLIPPED(CLEAN(), {BLOCK, SECTOR_BYTE(1, 100), 3}, 2);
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
       [] { return SCANNED_FILES(CLEAN()); },
       {{"ONE", true, true}, {"TWO", true, false}}},
      {"the second file, after the first",
       [] { return READING(SECTOR_DAMAGED(3)); },
       [] { return SCANNED_FILES(CLEAN()); },
       {{"ONE", true, false}, {"TWO", true, true}}},
      {"a second reading no better: the first's files stay",
       [] { return READING(SECTOR_DAMAGED(1)); },
       [] { return SCANNED_FILES(SECTOR_DAMAGED(1)); },
       {{"ONE", false, false}, {"TWO", true, false}}},
      {"where the first found nothing, the file is added before the next",
       [] {
         ScanResult r = READING(CLEAN());
         r.FILES.erase(r.FILES.begin());
         return r;
       },
       [] { return SCANNED_FILES(CLEAN()); },
       {{"ONE", true, true}, {"TWO", true, false}}},
  };
  for (const Case& c : cases) {
    ScanResult first = c.FIRST();
    TAKE_SECOND_READING(first, c.AGAIN());
    ASSERT_EQ(first.FILES.size(), c.FILES.size()) << c.NAME;
    for (std::size_t i = 0; i < c.FILES.size(); ++i) {
      EXPECT_EQ(first.FILES[i].NAME, c.FILES[i].NAME) << c.NAME << " " << i;
      EXPECT_EQ(first.FILES[i].INTACT(), c.FILES[i].INTACT) << c.NAME << " " << i;
      EXPECT_EQ(first.FILES[i].SECOND_READING, c.FILES[i].SECOND_READING) << c.NAME << " " << i;
    }
  }
}

TEST(SecondReading, AHeadBlockTheFirstCouldNotReadGoesWithItsDataBlock) {
  // ONE's head block from its sync byte on silenced: the first reading has
  // an unreadable block and a data block without its head. The second
  // reading's file covers both.
  Signal silenced = CLEAN();
  const TapeBlock head = *SCANNED_FILES(silenced).at(0).HEAD;
  std::fill(silenced.S.begin() + head.BYTE_POS.at(1), silenced.S.begin() + head.BYTE_POS.at(3),
            0.0f);
  ScanResult first = READING(silenced);
  ASSERT_EQ(first.STRAY.size(), 1u);
  ASSERT_EQ(first.FILES.size(), 2u);
  ASSERT_FALSE(first.FILES[0].HEAD);
  TAKE_SECOND_READING(first, SCANNED_FILES(CLEAN()));
  ASSERT_EQ(first.FILES.size(), 2u);
  EXPECT_TRUE(first.STRAY.empty());
  EXPECT_EQ(first.FILES[0].NAME, "ONE");
  EXPECT_TRUE(first.FILES[0].INTACT() && first.FILES[0].SECOND_READING);
  EXPECT_EQ(first.FILES[1].NAME, "TWO");
  EXPECT_FALSE(first.FILES[1].SECOND_READING);
}

}  // namespace
