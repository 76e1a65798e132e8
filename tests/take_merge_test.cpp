// Takes of one tape merged: recordings made by the converter, damaged in
// chosen sectors, scanned, and their files merged. Damage here is a sound
// pulse of the wrong bit value, which no repair can find, so that each
// damaged sector stays damaged in its take.
#include "scan/merge/take_merge.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "format/crc.h"
#include "format/tape_layout.h"
#include "tests/support/bytes.h"
#include "tests/support/tape_damage.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);
constexpr std::size_t SIZE = 1000;  // four sectors, the last of 232 bytes

const std::vector<std::uint8_t>& DATA() {
  static const auto data = varied_bytes(SIZE, 5);
  return data;
}

const Signal& CLEAN() {
  static const Signal s = tape_recording("MERGE", DATA());
  return s;
}

const Signal& OTHER() {
  static const Signal s = tape_recording("OTHER", varied_bytes(300, 9));
  return s;
}

// The same name and length, other bytes in sector 3.
const Signal& ALTERED() {
  static const Signal s = [] {
    auto data = DATA();
    data[2 * SECTOR_SIZE + 10] ^= 0x55;
    return tape_recording("MERGE", data);
  }();
  return s;
}

// Another version of the program under the same name and length: every
// byte other.
const std::vector<std::uint8_t>& VERSION_B_DATA() {
  static const auto data = varied_bytes(SIZE, 77);
  return data;
}

const Signal& VERSION_B() {
  static const Signal s = tape_recording("MERGE", VERSION_B_DATA());
  return s;
}

// The program edited in sector 3: three bytes put in at its data byte 88,
// the rest moved on and the end cut to keep the length.
const std::vector<std::uint8_t>& EDITED_DATA() {
  static const auto data = [] {
    auto d = DATA();
    d.insert(d.begin() + 2 * SECTOR_SIZE + 88, {0x20, 0x31, 0x32});
    d.resize(SIZE);
    return d;
  }();
  return data;
}

const Signal& EDITED() {
  static const Signal s = tape_recording("MERGE", EDITED_DATA());
  return s;
}

// Two bits of data byte 100 of SECTOR read wrongly.
Signal DAMAGED(const Signal& IN, unsigned SECTOR) {
  return bits_flipped(IN, {1, sector_byte(SECTOR, 100), 3}, 2);
}

// A click of SAMPLES samples from data byte BYTE of SECTOR on: a glitch.
Signal CLICK(const Signal& IN, unsigned SECTOR, std::size_t BYTE, std::size_t SAMPLES = 40) {
  return clicked(IN, {1, sector_byte(SECTOR, BYTE), 2}, SAMPLES);
}

// Sector NUMBER of the clean recording with end flag FLAG and a CRC that
// checks.
Signal END_FLAG_SET(unsigned NUMBER, std::uint8_t FLAG) {
  std::size_t length = SECTOR_DATA_BYTES(SIZE, NUMBER);
  bool last = NUMBER == SECTORS_FOR(SIZE);
  auto frame = [&](std::uint8_t F) {
    std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(NUMBER),
                                   static_cast<std::uint8_t>(length)};
    auto from = DATA().begin() + static_cast<std::ptrdiff_t>((NUMBER - 1) * SECTOR_SIZE);
    b.insert(b.end(), from, from + static_cast<std::ptrdiff_t>(length));
    b.push_back(F);
    std::vector<std::uint8_t> tail = {F};
    append_le(tail, BYTES_CRC(b), 2);
    return tail;
  };
  return bytes_rewritten(CLEAN(), {1, sector_byte(NUMBER, length), 0},
                         frame(last ? END_FLAG_LAST : END_FLAG_MORE), frame(FLAG));
}

struct Expected {
  std::string NAME;
  bool INTACT;
  std::vector<std::size_t> TAKES;  // the take of each sector, NONE for none
  std::vector<std::size_t> DISAGREEING = {};
  // The takes told apart as another file, and the sectors that told them.
  std::vector<std::size_t> APART = {};
  std::vector<unsigned> TELLING = {};
  const std::vector<std::uint8_t>& (*CONTENT)() = DATA;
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
         return std::vector{bits_flipped(CLEAN(), {0, 20, 1}), DAMAGED(CLEAN(), 2)};
       },
       {{"MERGE", true, {0, 0, 0, 0}}}},
      // The name's first letter: that take's file matches nothing.
      {"NameDamagedInOne",
       [] {
         return std::vector{bits_flipped(CLEAN(), {0, 9, 0}), CLEAN()};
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
         return std::vector{joined(CLEAN(), 0.5, OTHER()), DAMAGED(OTHER(), 1)};
       },
       {{"MERGE", true, {0, 0, 0, 0}}, {"OTHER", true, {0, 0}}}},
      // The same file twice on a tape: first with first, second with second.
      {"SameFileTwice",
       [] {
         return std::vector{joined(CLEAN(), 0.5, DAMAGED(CLEAN(), 1)),
                            joined(DAMAGED(CLEAN(), 2), 0.5, CLEAN())};
       },
       {{"MERGE", true, {0, 0, 0, 0}}, {"MERGE", true, {1, 0, 0, 0}}}},
      // A good CRC on a copy that is not what its place needs: damaged.
      {"EndFlagOnSectorTwo",
       [] {
         return std::vector{END_FLAG_SET(2, END_FLAG_LAST), DAMAGED(CLEAN(), 1)};
       },
       {{"MERGE", true, {0, 1, 1, 1}}}},
      {"NoEndFlagOnTheLast",
       [] {
         return std::vector{END_FLAG_SET(4, END_FLAG_MORE), DAMAGED(CLEAN(), 1)};
       },
       {{"MERGE", true, {0, 0, 0, 1}}}},
      // Damage of one file, each copy sound outside it: merged as one.
      {"ClickInASector",
       [] {
         return std::vector{CLICK(CLEAN(), 2, 100), DAMAGED(CLEAN(), 3)};
       },
       {{"MERGE", true, {0, 1, 0, 0}}}},
      {"ClickAtASectorsStart",
       [] {
         return std::vector{CLICK(CLEAN(), 2, 1), DAMAGED(CLEAN(), 3)};
       },
       {{"MERGE", true, {0, 1, 0, 0}}}},
      {"LongClickNearASectorsEnd",
       [] {
         return std::vector{CLICK(CLEAN(), 3, 230, 400), DAMAGED(CLEAN(), 1)};
       },
       {{"MERGE", true, {0, 0, 1, 0}}}},
      // Ninety milliseconds lost, about the most after which the next sector
      // is found again: some thirty bytes put in as zeros.
      {"LongDropoutInASector",
       [] {
         return std::vector{CLICK(CLEAN(), 2, 20, 4000), DAMAGED(CLEAN(), 3)};
       },
       {{"MERGE", true, {0, 1, 0, 0}}}},
      // A bit more read in sector 2: the rest of it one bit late, a slip the
      // comparison allows for; the parser finds the sectors after it again.
      {"BitAddedInASector",
       [] {
         return std::vector{bit_added(CLEAN(), {1, sector_byte(2, 200), 3}), DAMAGED(CLEAN(), 1)};
       },
       {{"MERGE", true, {0, 1, 0, 0}}}},
      // Sector 3's size byte read as 128: the frame after it starts in the
      // middle of sector 3, and its bytes are not sector 4's.
      {"SizeByteDamaged",
       [] {
         return std::vector{bits_flipped(CLEAN(), {1, sector_byte(3, 0) - 1, 7}),
                            DAMAGED(CLEAN(), 1)};
       },
       {{"MERGE", true, {0, 0, 1, 1}}}},
      {"BurstOfTenBadBits",
       [] {
         return std::vector{bits_flipped(CLEAN(), {1, sector_byte(2, 60), 1}, 10),
                            DAMAGED(CLEAN(), 4)};
       },
       {{"MERGE", true, {0, 1, 0, 0}}}},
      // Two versions under one name and length, each damaged where the other
      // is not: merged into one they would make a file that never was.
      {"TwoVersionsDamagedApart",
       [] {
         return std::vector{DAMAGED(CLEAN(), 2), DAMAGED(DAMAGED(DAMAGED(VERSION_B(), 1), 3), 4)};
       },
       {{"MERGE", false, {0, 0, 0, 0}, {}, {1}, {1, 2, 3, 4}},
        {"MERGE", false, {1, 1, 1, 1}, {}, {0}, {1, 2, 3, 4}, VERSION_B_DATA}}},
      // What was read before the glitch is evidence enough.
      {"TwoVersionsOneClicked",
       [] {
         return std::vector{CLICK(CLEAN(), 2, 100),
                            DAMAGED(DAMAGED(DAMAGED(VERSION_B(), 1), 3), 4)};
       },
       {{"MERGE", false, {0, 0, 0, 0}, {}, {1}, {1, 2, 3, 4}},
        {"MERGE", false, {1, 1, 1, 1}, {}, {0}, {1, 2, 3, 4}, VERSION_B_DATA}}},
      {"TwoVersionsBothGood",
       [] {
         return std::vector{CLEAN(), VERSION_B()};
       },
       {{"MERGE", false, {0, 0, 0, 0}, {}, {1}, {1, 2, 3, 4}},
        {"MERGE", false, {1, 1, 1, 1}, {}, {0}, {1, 2, 3, 4}, VERSION_B_DATA}}},
      // Alike up to the edit: told apart by what follows it.
      {"EditedVersion",
       [] {
         return std::vector{DAMAGED(EDITED(), 3), DAMAGED(CLEAN(), 4)};
       },
       {{"MERGE", false, {0, 0, 0, 0}, {}, {1}, {3, 4}, EDITED_DATA},
        {"MERGE", false, {1, 1, 1, 1}, {}, {0}, {3, 4}}}},
      // Other bytes everywhere, but no good copy to give the merged file: a
      // take read through heavy noise looks the same, and changes nothing.
      {"OtherBytesInATakeWithNoGoodCopy",
       [] {
         return std::vector{CLEAN(), DAMAGED(DAMAGED(DAMAGED(DAMAGED(VERSION_B(), 1), 2), 3), 4)};
       },
       {{"MERGE", true, {0, 0, 0, 0}}}},
      // Both versions on the tape, the first one's name misread in take 2:
      // its second file is the tape's second, not a rival of the first.
      {"TwoVersionsOnTheTapeOneNameMisread",
       [] {
         return std::vector{joined(CLEAN(), 0.5, VERSION_B()),
                            joined(bits_flipped(CLEAN(), {0, 9, 0}), 0.5, VERSION_B())};
       },
       {{"MERGE", true, {0, 0, 0, 0}},
        {"MERGE", true, {0, 0, 0, 0}, {}, {}, {}, VERSION_B_DATA},
        {"LERGE", false, {1, 1, 1, 1}}}},
      // Takes of one version go together, whatever order they come in.
      {"ThreeTakesTwoVersions",
       [] {
         return std::vector{DAMAGED(CLEAN(), 2), DAMAGED(VERSION_B(), 1), DAMAGED(CLEAN(), 3)};
       },
       {{"MERGE", false, {0, 2, 0, 0}, {}, {1}, {1, 2, 3, 4}},
        {"MERGE", false, {1, 1, 1, 1}, {}, {0, 2}, {1, 2, 3, 4}, VERSION_B_DATA}}},
  };
  return cases;
}

class TakeMerge : public testing::TestWithParam<std::size_t> {};

TEST_P(TakeMerge, EachSectorFromATakeThatReadItWell) {
  const Case& c = CASES()[GetParam()];
  std::vector<std::vector<TapeFile>> takes;
  for (const Signal& s : c.TAKES())
    takes.push_back(scanned_files(s));
  std::vector<MergedFile> merged = merge_takes(takes);
  ASSERT_EQ(merged.size(), c.FILES.size());
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const MergedFile& m = merged[i];
    const Expected& e = c.FILES[i];
    SCOPED_TRACE("file " + std::to_string(i + 1));
    EXPECT_EQ(m.tape.name, e.NAME);
    EXPECT_EQ(m.intact(), e.INTACT);
    EXPECT_FALSE(m.repaired());
    std::vector<std::size_t> from;
    for (const MergedSector& s : m.sectors)
      from.push_back(s.take.value_or(NONE));
    EXPECT_EQ(from, e.TAKES);
    EXPECT_EQ(m.disagreeing(), e.DISAGREEING);
    EXPECT_EQ(m.told_apart, e.APART);
    EXPECT_EQ(m.telling_sectors, e.TELLING);
    auto data = e.NAME == "OTHER" ? varied_bytes(300, 9) : e.CONTENT();
    ASSERT_EQ(m.tape.content.size(), data.size());
    // Every sector taken from a good copy is exact.
    for (const MergedSector& s : m.sectors) {
      if (s.state != CopyState::kGood || !s.disagreeing.empty()) continue;
      std::size_t at = (s.number - 1) * SECTOR_SIZE;
      EXPECT_TRUE(std::equal(data.begin() + static_cast<std::ptrdiff_t>(at),
                             data.begin() + static_cast<std::ptrdiff_t>(at + s.length),
                             m.tape.content.begin() + static_cast<std::ptrdiff_t>(at)))
          << "sector " << s.number;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Takes, TakeMerge, testing::Range<std::size_t>(0, CASES().size()),
                         [](const testing::TestParamInfo<std::size_t>& I) {
                           return std::string(CASES()[I.param].NAME);
                         });

// COPY with its bit stream moved on by BITS from data byte AT on: bits added
// (BITS > 0) or swallowed (BITS < 0) there, the length kept.
std::vector<std::uint8_t> SLIPPED(const std::vector<std::uint8_t>& COPY, std::size_t AT, int BITS) {
  std::vector<bool> bits;
  for (std::size_t k = 0; k < 8 * COPY.size(); ++k)
    bits.push_back((COPY[k / 8] >> (k % 8) & 1) != 0);
  auto at = bits.begin() + static_cast<std::ptrdiff_t>(8 * AT);
  if (BITS > 0) bits.insert(at, static_cast<std::size_t>(BITS), true);
  if (BITS < 0) bits.erase(at, at - BITS);
  std::vector<std::uint8_t> out(COPY.size(), 0);
  for (std::size_t k = 0; k < 8 * out.size() && k < bits.size(); ++k)
    out[k / 8] |= static_cast<std::uint8_t>((bits[k] ? 1u : 0u) << (k % 8));
  return out;
}

// COPY with COUNT bytes from AT on, every STEP-th, other.
std::vector<std::uint8_t> CHANGED(std::vector<std::uint8_t> COPY, std::size_t AT, std::size_t COUNT,
                                  std::size_t STEP = 1) {
  for (std::size_t k = 0; k < COUNT; ++k)
    COPY.at(AT + k * STEP) ^= 0x5A;
  return COPY;
}

TEST(TakeMergeRule, OtherDataIsToldFromDamage) {
  const std::vector<std::uint8_t> sector(DATA().begin(), DATA().begin() + SECTOR_SIZE);
  const std::vector<std::uint8_t> other(VERSION_B_DATA().begin(),
                                        VERSION_B_DATA().begin() + SECTOR_SIZE);
  const std::vector<std::uint8_t> prefix(sector.begin(), sector.begin() + 40);
  struct RuleCase {
    const char* NAME;
    std::vector<std::uint8_t> A, B;
    bool OTHER;
  };
  const std::vector<RuleCase> cases = {
      {"the same bytes", sector, sector, false},
      {"a weak bit", CHANGED(sector, 100, 1), sector, false},
      {"a quarter of the bytes scattered", CHANGED(sector, 0, 64, 4), sector, false},
      {"a byte more than a quarter", CHANGED(CHANGED(sector, 0, 64, 4), 1, 1), sector, true},
      {"every byte other", other, sector, true},
      {"alike up to an edit at byte 150", CHANGED(sector, 150, 106), sector, true},
      {"a bit added at byte 60", SLIPPED(sector, 60, 1), sector, false},
      {"two bits swallowed at byte 0", SLIPPED(sector, 0, -2), sector, false},
      {"two bits added, then weak bits", CHANGED(SLIPPED(sector, 30, 2), 200, 10, 5), sector,
       false},
      {"three bits added", SLIPPED(sector, 60, 3), sector, true},
      {"a whole byte more: an edit", SLIPPED(sector, 60, 8), sector, true},
      // A copy read up to a glitch: as far as it goes.
      {"read up to a glitch, the same", prefix, sector, false},
      {"read up to a glitch, other", prefix, other, true},
      {"seven bytes, all other", std::vector(other.begin(), other.begin() + 7), sector, false},
      {"eight bytes, all other", std::vector(other.begin(), other.begin() + 8), sector, true},
      {"nothing read", {}, sector, false},
  };
  for (const RuleCase& c : cases) {
    EXPECT_EQ(other_data(c.A, c.B), c.OTHER) << c.NAME;
    EXPECT_EQ(other_data(c.B, c.A), c.OTHER) << c.NAME << ", the other way";
  }
}

TEST(TakeMergeStates, WhatEachTakeReadIsKept) {
  std::vector<std::vector<TapeFile>> takes = {scanned_files(DAMAGED(CLEAN(), 2)),
                                              scanned_files(bits_flipped(CLEAN(), {0, 20, 1}))};
  takes.push_back({});  // a take with nothing on it
  std::vector<MergedFile> merged = merge_takes(takes);
  ASSERT_EQ(merged.size(), 1u);
  const MergedFile& m = merged[0];
  using enum CopyState;
  EXPECT_EQ(m.head.take, 0u);
  EXPECT_EQ(m.head.copies, (std::vector{kGood, kDamaged, kMissing}));
  EXPECT_EQ(m.sectors.at(1).copies, (std::vector{kDamaged, kGood, kMissing}));
  EXPECT_EQ(m.sectors.at(1).state, kGood);
  EXPECT_EQ(m.found, (std::vector<std::optional<std::size_t>>{0, 0, std::nullopt}));
  std::vector<std::size_t> lengths;
  for (const MergedSector& s : m.sectors)
    lengths.push_back(s.length);
  EXPECT_EQ(lengths, (std::vector<std::size_t>{256, 256, 256, 232}));
  EXPECT_TRUE(m.intact());
}

}  // namespace

namespace {

// A take whose sector NUMBER counts as repaired, its bytes as given (with
// ALTER, one bit other, in the block and in the file's data alike).
std::vector<TapeFile> REPAIRED_IN(const Signal& IN, unsigned NUMBER, bool ALTER = false) {
  std::vector<TapeFile> files = scanned_files(IN);
  TapeBlock& d = *files.at(0).data;
  SectorInfo& s = d.sectors.at(NUMBER - 1);
  s.repaired.push_back({s.offset + 30, 2, s.pos});
  if (ALTER) {
    d.bytes[s.offset + 30] ^= 0x04;
    std::size_t at = 28;  // the byte's place in the sector's data
    for (unsigned k = 1; k < NUMBER; ++k)
      at += d.sectors.at(k - 1).length;
    files.at(0).content.at(at) ^= 0x04;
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
       {REPAIRED_IN(CLEAN(), 2), scanned_files(CLEAN())},
       1,
       CopyState::kGood,
       {},
       false},
      {"repaired, then damaged",
       {REPAIRED_IN(CLEAN(), 2), scanned_files(DAMAGED(CLEAN(), 2))},
       0,
       CopyState::kRepaired,
       {},
       true},
      // A wrong repair: the good copy stands, and the file with it.
      {"repaired wrongly, then good",
       {REPAIRED_IN(CLEAN(), 2, true), scanned_files(CLEAN())},
       1,
       CopyState::kGood,
       {0},
       false},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.NAME);
    std::vector<MergedFile> merged = merge_takes(c.TAKES);
    ASSERT_EQ(merged.size(), 1u);
    const MergedSector& s = merged[0].sectors.at(1);
    EXPECT_EQ(s.take, c.TAKE);
    EXPECT_EQ(s.state, c.STATE);
    EXPECT_EQ(s.disagreeing, c.DISAGREEING);
    EXPECT_TRUE(merged[0].intact());
    EXPECT_EQ(merged[0].repaired(), c.REPAIRED);
    EXPECT_EQ(merged[0].tape.content, DATA());
  }
}

}  // namespace

namespace {

// A file as far as grouping looks: its head block's fields, where that was
// read to its end; LENGTH 0 for one whose head block was lost.
TapeFile HEAD_ONLY(const std::string& NAME, std::uint16_t LENGTH, std::uint8_t TYPE = 1) {
  TapeFile f;
  if (LENGTH == 0) return f;
  f.head.emplace();
  f.head->complete = true;
  f.name = NAME;
  f.type = TYPE;
  f.length = LENGTH;
  return f;
}

// Recordings are one tape through every file shared, however far apart in
// the order given; a name alone, or a lost head block, shares nothing.
TEST(TapesOfTakes, GroupedThroughSharedFiles) {
  struct GroupCase {
    const char* NAME;
    std::vector<std::vector<TapeFile>> TAKES;
    std::vector<std::vector<std::size_t>> TAPES;
  };
  const TapeFile a = HEAD_ONLY("A", 100), b = HEAD_ONLY("B", 200), c = HEAD_ONLY("C", 300);
  const std::vector<GroupCase> cases = {
      {"none shared", {{a}, {b}, {c}}, {{0}, {1}, {2}}},
      {"all one tape", {{a, b}, {b}, {a}}, {{0, 1, 2}}},
      {"joined through a third", {{a}, {c}, {b}, {a, b}}, {{0, 2, 3}, {1}}},
      {"a later one joins two groups", {{a}, {b}, {c}, {b, a}}, {{0, 1, 3}, {2}}},
      {"same name, other length", {{a}, {HEAD_ONLY("A", 101)}}, {{0}, {1}}},
      {"same name and length, other type", {{a}, {HEAD_ONLY("A", 100, 2)}}, {{0}, {1}}},
      {"head block lost, or nothing found",
       {{a}, {HEAD_ONLY("A", 0)}, {}, {a}},
       {{0, 3}, {1}, {2}}},
  };
  for (const GroupCase& c_in : cases) {
    EXPECT_EQ(tapes_of(c_in.TAKES), c_in.TAPES) << c_in.NAME;
  }
}

}  // namespace
