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
const Signal& clean() {
  static const Signal kS = joined(tape_recording("ONE", varied_bytes(600, 1)), 1.0,
                                  tape_recording("TWO", varied_bytes(300, 2)));
  return kS;
}

// One reading, as the first is.
ScanResult reading(const Signal& in) {
  MemorySamples source(in.s, {static_cast<std::uint32_t>(in.rate), 1, "test"});
  return scan_samples(source, {.second_reading = false});
}

// Two bits of data byte 100 of sector 1 of block BLOCK read wrongly.
Signal sector_damaged(std::size_t block) {
  return bits_flipped(clean(), {block, sector_byte(1, 100), 3}, 2);
}

struct Expected {
  std::string name;
  bool intact;
  bool second_reading;
};

struct Case {
  const char* name;
  std::function<ScanResult()> first;
  std::function<std::vector<TapeFile>()> again;
  std::vector<Expected> files;  // in order
};

TEST(SecondReading, IntactFilesTakeThePlaceOfWhatTheFirstMadeOfTheirTape) {
  const std::vector<Case> cases = {
      {"the damaged file of two, in its place",
       [] { return reading(sector_damaged(1)); },
       [] { return scanned_files(clean()); },
       {{"ONE", true, true}, {"TWO", true, false}}},
      {"the second file, after the first",
       [] { return reading(sector_damaged(3)); },
       [] { return scanned_files(clean()); },
       {{"ONE", true, false}, {"TWO", true, true}}},
      {"a second reading no better: the first's files stay",
       [] { return reading(sector_damaged(1)); },
       [] { return scanned_files(sector_damaged(1)); },
       {{"ONE", false, false}, {"TWO", true, false}}},
      {"where the first found nothing, the file is added before the next",
       [] {
         ScanResult r = reading(clean());
         r.files.erase(r.files.begin());
         return r;
       },
       [] { return scanned_files(clean()); },
       {{"ONE", true, true}, {"TWO", true, false}}},
  };
  for (const Case& c : cases) {
    ScanResult first = c.first();
    take_second_reading(first, c.again());
    ASSERT_EQ(first.files.size(), c.files.size()) << c.name;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(first.files[i].name, c.files[i].name) << c.name << " " << i;
      EXPECT_EQ(first.files[i].intact(), c.files[i].intact) << c.name << " " << i;
      EXPECT_EQ(first.files[i].second_reading, c.files[i].second_reading) << c.name << " " << i;
    }
  }
}

TEST(SecondReading, AHeadBlockTheFirstCouldNotReadGoesWithItsDataBlock) {
  // ONE's head block from its sync byte on silenced: the first reading has
  // an unreadable block and a data block without its head. The second
  // reading's file covers both.
  Signal silenced = clean();
  const TapeBlock head = *scanned_files(silenced).at(0).head;
  std::fill(silenced.s.begin() + head.byte_pos.at(1), silenced.s.begin() + head.byte_pos.at(3),
            0.0f);
  ScanResult first = reading(silenced);
  ASSERT_EQ(first.stray.size(), 1u);
  ASSERT_EQ(first.files.size(), 2u);
  ASSERT_FALSE(first.files[0].head);
  take_second_reading(first, scanned_files(clean()));
  ASSERT_EQ(first.files.size(), 2u);
  EXPECT_TRUE(first.stray.empty());
  EXPECT_EQ(first.files[0].name, "ONE");
  EXPECT_TRUE(first.files[0].intact() && first.files[0].second_reading);
  EXPECT_EQ(first.files[1].name, "TWO");
  EXPECT_FALSE(first.files[1].second_reading);
}

}  // namespace
