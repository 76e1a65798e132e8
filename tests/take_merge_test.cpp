// Takes of one tape merged: recordings made by the converter, damaged in
// chosen sectors, scanned, and their files merged. Damage here is a sound
// pulse of the wrong bit value, which no repair can find, so that each
// damaged sector stays damaged in its take.
#include "scan/take_merge.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "format/tape_layout.h"
#include "tests/support/bytes.h"
#include "tests/support/tape_damage.h"

namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);
constexpr std::size_t SIZE = 1000;  // four sectors, the last of 232 bytes

const std::vector<std::uint8_t>& DATA() {
  static const auto data = VARIED_BYTES(SIZE, 5);
  return data;
}

const Signal& CLEAN() {
  static const Signal s = TAPE_RECORDING("MERGE", DATA());
  return s;
}

const Signal& OTHER() {
  static const Signal s = TAPE_RECORDING("OTHER", VARIED_BYTES(300, 9));
  return s;
}

// The same name and length, other bytes in sector 3.
const Signal& ALTERED() {
  static const Signal s = [] {
    auto data = DATA();
    data[2 * SECTOR_SIZE + 10] ^= 0x55;
    return TAPE_RECORDING("MERGE", data);
  }();
  return s;
}

// Two bits of data byte 100 of SECTOR read wrongly.
Signal DAMAGED(const Signal& IN, unsigned SECTOR) {
  return BITS_FLIPPED(IN, {1, SECTOR_BYTE(SECTOR, 100), 3}, 2);
}

struct Expected {
  std::string NAME;
  bool INTACT;
  std::vector<std::size_t> TAKES;  // the take of each sector, NONE for none
  std::vector<std::size_t> DISAGREEING = {};
};

struct Case {
  const char* NAME;
  std::function<std::vector<Signal>()> TAKES;
  std::vector<Expected> FILES;
};

const std::vector<Case>& CASES() {
  static const std::vector<Case> cases = {
      {"OneCleanTake", [] { return std::vector{CLEAN()}; }, {{"MERGE", true, {0, 0, 0, 0}}}},
      {"DamagedInDifferentSectors",
       [] {
         return std::vector{DAMAGED(CLEAN(), 2), DAMAGED(CLEAN(), 4)};
       },
       {{"MERGE", true, {0, 1, 0, 0}}}},
      {"ThreeTakesEachDamagedElsewhere",
       [] {
         return std::vector{DAMAGED(DAMAGED(CLEAN(), 1), 4), DAMAGED(CLEAN(), 3),
                            DAMAGED(CLEAN(), 1)};
       },
       {{"MERGE", true, {1, 0, 0, 1}}}},
      {"SameSectorDamagedInBoth",
       [] {
         return std::vector{DAMAGED(CLEAN(), 3), DAMAGED(DAMAGED(CLEAN(), 3), 1)};
       },
       {{"MERGE", false, {0, 0, 0, 0}}}},
      // The fill after the name: the head block is damaged, what it says is not.
      {"HeadBlockDamagedInOne",
       [] {
         return std::vector{BITS_FLIPPED(CLEAN(), {0, 20, 1}), DAMAGED(CLEAN(), 2)};
       },
       {{"MERGE", true, {0, 0, 0, 0}}}},
      // The name's first letter: that take's file matches nothing.
      {"NameDamagedInOne",
       [] {
         return std::vector{BITS_FLIPPED(CLEAN(), {0, 9, 0}), CLEAN()};
       },
       {{"LERGE", false, {0, 0, 0, 0}}, {"MERGE", true, {1, 1, 1, 1}}}},
      {"GoodCopiesDisagree",
       [] {
         return std::vector{CLEAN(), ALTERED()};
       },
       {{"MERGE", false, {0, 0, 0, 0}, {1}}}},
      // A take missing a file; the other files still pair up by what they say.
      {"FileMissingInOneTake",
       [] {
         return std::vector{JOINED(CLEAN(), 0.5, OTHER()), DAMAGED(OTHER(), 1)};
       },
       {{"MERGE", true, {0, 0, 0, 0}}, {"OTHER", true, {0, 0}}}},
      // The same file twice on a tape: first with first, second with second.
      {"SameFileTwice",
       [] {
         return std::vector{JOINED(CLEAN(), 0.5, DAMAGED(CLEAN(), 1)),
                            JOINED(DAMAGED(CLEAN(), 2), 0.5, CLEAN())};
       },
       {{"MERGE", true, {0, 0, 0, 0}}, {"MERGE", true, {1, 0, 0, 0}}}},
  };
  return cases;
}

class TakeMerge : public testing::TestWithParam<std::size_t> {};

TEST_P(TakeMerge, EachSectorFromATakeThatReadItWell) {
  const Case& c = CASES()[GetParam()];
  std::vector<std::vector<TapeFile>> takes;
  for (const Signal& s : c.TAKES())
    takes.push_back(SCANNED_FILES(s));
  std::vector<MergedFile> merged = MERGE_TAKES(takes);
  ASSERT_EQ(merged.size(), c.FILES.size());
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const MergedFile& m = merged[i];
    const Expected& e = c.FILES[i];
    SCOPED_TRACE("file " + std::to_string(i + 1));
    EXPECT_EQ(m.TAPE.NAME, e.NAME);
    EXPECT_EQ(m.INTACT(), e.INTACT);
    EXPECT_FALSE(m.REPAIRED());
    std::vector<std::size_t> from;
    for (const MergedSector& s : m.SECTORS)
      from.push_back(s.TAKE.value_or(NONE));
    EXPECT_EQ(from, e.TAKES);
    EXPECT_EQ(m.DISAGREEING(), e.DISAGREEING);
    auto data = e.NAME == "OTHER" ? VARIED_BYTES(300, 9) : DATA();
    ASSERT_EQ(m.TAPE.CONTENT.size(), data.size());
    // Every sector taken from a good copy is exact.
    for (const MergedSector& s : m.SECTORS) {
      if (s.STATE != CopyState::GOOD || !s.DISAGREEING.empty()) continue;
      std::size_t at = (s.NUMBER - 1) * SECTOR_SIZE;
      EXPECT_TRUE(std::equal(data.begin() + static_cast<std::ptrdiff_t>(at),
                             data.begin() + static_cast<std::ptrdiff_t>(at + s.LENGTH),
                             m.TAPE.CONTENT.begin() + static_cast<std::ptrdiff_t>(at)))
          << "sector " << s.NUMBER;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Takes, TakeMerge, testing::Range<std::size_t>(0, CASES().size()),
                         [](const testing::TestParamInfo<std::size_t>& I) {
                           return std::string(CASES()[I.param].NAME);
                         });

TEST(TakeMergeStates, WhatEachTakeReadIsKept) {
  std::vector<std::vector<TapeFile>> takes = {SCANNED_FILES(DAMAGED(CLEAN(), 2)),
                                              SCANNED_FILES(BITS_FLIPPED(CLEAN(), {0, 20, 1}))};
  takes.push_back({});  // a take with nothing on it
  std::vector<MergedFile> merged = MERGE_TAKES(takes);
  ASSERT_EQ(merged.size(), 1u);
  const MergedFile& m = merged[0];
  using enum CopyState;
  EXPECT_EQ(m.HEAD.TAKE, 0u);
  EXPECT_EQ(m.HEAD.COPIES, (std::vector{GOOD, DAMAGED, MISSING}));
  EXPECT_EQ(m.SECTORS.at(1).COPIES, (std::vector{DAMAGED, GOOD, MISSING}));
  EXPECT_EQ(m.SECTORS.at(1).STATE, GOOD);
  EXPECT_EQ(m.FOUND, (std::vector<std::optional<std::size_t>>{0, 0, std::nullopt}));
  std::vector<std::size_t> lengths;
  for (const MergedSector& s : m.SECTORS)
    lengths.push_back(s.LENGTH);
  EXPECT_EQ(lengths, (std::vector<std::size_t>{256, 256, 256, 232}));
  EXPECT_TRUE(m.INTACT());
}

}  // namespace

namespace {

// A take whose sector NUMBER counts as repaired, its bytes as given (with
// ALTER, one bit other, in the block and in the file's data alike).
std::vector<TapeFile> REPAIRED_IN(const Signal& IN, unsigned NUMBER, bool ALTER = false) {
  std::vector<TapeFile> files = SCANNED_FILES(IN);
  TapeBlock& d = *files.at(0).DATA;
  SectorInfo& s = d.SECTORS.at(NUMBER - 1);
  s.REPAIRED.push_back({s.OFFSET + 30, 2, s.POS});
  if (ALTER) {
    d.BYTES[s.OFFSET + 30] ^= 0x04;
    std::size_t at = 28;  // the byte's place in the sector's data
    for (unsigned k = 1; k < NUMBER; ++k)
      at += d.SECTORS.at(k - 1).LENGTH;
    files.at(0).CONTENT.at(at) ^= 0x04;
  }
  return files;
}

TEST(TakeMergeStates, AGoodCopyBeatsARepairedOne) {
  struct RepairCase {
    const char* NAME;
    std::vector<std::vector<TapeFile>> TAKES;
    std::size_t TAKE;  // of sector 2
    CopyState STATE;
    std::vector<std::size_t> DISAGREEING;
    bool REPAIRED;
  };
  const std::vector<RepairCase> cases = {
      {"repaired, then good",
       {REPAIRED_IN(CLEAN(), 2), SCANNED_FILES(CLEAN())},
       1,
       CopyState::GOOD,
       {},
       false},
      {"repaired, then damaged",
       {REPAIRED_IN(CLEAN(), 2), SCANNED_FILES(DAMAGED(CLEAN(), 2))},
       0,
       CopyState::REPAIRED,
       {},
       true},
      // A wrong repair: the good copy stands, and the file with it.
      {"repaired wrongly, then good",
       {REPAIRED_IN(CLEAN(), 2, true), SCANNED_FILES(CLEAN())},
       1,
       CopyState::GOOD,
       {0},
       false},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.NAME);
    std::vector<MergedFile> merged = MERGE_TAKES(c.TAKES);
    ASSERT_EQ(merged.size(), 1u);
    const MergedSector& s = merged[0].SECTORS.at(1);
    EXPECT_EQ(s.TAKE, c.TAKE);
    EXPECT_EQ(s.STATE, c.STATE);
    EXPECT_EQ(s.DISAGREEING, c.DISAGREEING);
    EXPECT_TRUE(merged[0].INTACT());
    EXPECT_EQ(merged[0].REPAIRED(), c.REPAIRED);
    EXPECT_EQ(merged[0].TAPE.CONTENT, DATA());
  }
}

}  // namespace
