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

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr std::size_t kSize = 1000;  // four sectors, the last of 232 bytes

const std::vector<std::uint8_t>& merge_data() {
  static const auto kData = varied_bytes(kSize, 5);
  return kData;
}

const Signal& clean() {
  static const Signal kS = tape_recording("MERGE", merge_data());
  return kS;
}

const Signal& other() {
  static const Signal kS = tape_recording("OTHER", varied_bytes(300, 9));
  return kS;
}

// The same name and length, other bytes in sector 3.
const Signal& altered() {
  static const Signal kS = [] {
    auto data = merge_data();
    data[2 * SECTOR_SIZE + 10] ^= 0x55;
    return tape_recording("MERGE", data);
  }();
  return kS;
}

// Another version of the program under the same name and length: every
// byte other.
const std::vector<std::uint8_t>& version_b_data() {
  static const auto kData = varied_bytes(kSize, 77);
  return kData;
}

const Signal& version_b() {
  static const Signal kS = tape_recording("MERGE", version_b_data());
  return kS;
}

// The program edited in sector 3: three bytes put in at its data byte 88,
// the rest moved on and the end cut to keep the length.
const std::vector<std::uint8_t>& edited_data() {
  static const auto kData = [] {
    auto d = merge_data();
    d.insert(d.begin() + 2 * SECTOR_SIZE + 88, {0x20, 0x31, 0x32});
    d.resize(kSize);
    return d;
  }();
  return kData;
}

const Signal& edited() {
  static const Signal kS = tape_recording("MERGE", edited_data());
  return kS;
}

// Two bits of data byte 100 of SECTOR read wrongly.
Signal damaged(const Signal& in, unsigned sector) {
  return bits_flipped(in, {1, sector_byte(sector, 100), 3}, 2);
}

// A click of SAMPLES samples from data byte BYTE of SECTOR on: a glitch.
Signal click(const Signal& in, unsigned sector, std::size_t byte, std::size_t samples = 40) {
  return clicked(in, {1, sector_byte(sector, byte), 2}, samples);
}

// Sector NUMBER of the clean recording with end flag FLAG and a CRC that
// checks.
Signal end_flag_set(unsigned number, std::uint8_t flag) {
  std::size_t length = SECTOR_DATA_BYTES(kSize, number);
  bool last = number == SECTORS_FOR(kSize);
  auto frame = [&](std::uint8_t f) {
    std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(number),
                                   static_cast<std::uint8_t>(length)};
    auto from = merge_data().begin() + static_cast<std::ptrdiff_t>((number - 1) * SECTOR_SIZE);
    b.insert(b.end(), from, from + static_cast<std::ptrdiff_t>(length));
    b.push_back(f);
    std::vector<std::uint8_t> tail = {f};
    append_le(tail, BYTES_CRC(b), 2);
    return tail;
  };
  return bytes_rewritten(clean(), {1, sector_byte(number, length), 0},
                         frame(last ? END_FLAG_LAST : END_FLAG_MORE), frame(flag));
}

struct Expected {
  std::string name;
  bool intact;
  std::vector<std::size_t> takes;  // the take of each sector, NONE for none
  std::vector<std::size_t> disagreeing = {};
  // The takes told apart as another file, and the sectors that told them.
  std::vector<std::size_t> apart = {};
  std::vector<unsigned> telling = {};
  const std::vector<std::uint8_t>& (*content)() = merge_data;
};

struct Case {
  const char* name;
  std::function<std::vector<Signal>()> takes;
  std::vector<Expected> files;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"OneCleanTake", [] { return std::vector{clean()}; }, {{"MERGE", true, {0, 0, 0, 0}}}},
      {"DamagedInDifferentSectors",
       [] {
         return std::vector{damaged(clean(), 2), damaged(clean(), 4)};
       },
       {{"MERGE", true, {0, 1, 0, 0}}}},
      {"ThreeTakesEachDamagedElsewhere",
       [] {
         return std::vector{damaged(damaged(clean(), 1), 4), damaged(clean(), 3),
                            damaged(clean(), 1)};
       },
       {{"MERGE", true, {1, 0, 0, 1}}}},
      {"SameSectorDamagedInBoth",
       [] {
         return std::vector{damaged(clean(), 3), damaged(damaged(clean(), 3), 1)};
       },
       {{"MERGE", false, {0, 0, 0, 0}}}},
      // The fill after the name: the head block is damaged, what it says is not.
      {"HeadBlockDamagedInOne",
       [] {
         return std::vector{bits_flipped(clean(), {0, 20, 1}), damaged(clean(), 2)};
       },
       {{"MERGE", true, {0, 0, 0, 0}}}},
      // The name's first letter: that take's file matches nothing.
      {"NameDamagedInOne",
       [] {
         return std::vector{bits_flipped(clean(), {0, 9, 0}), clean()};
       },
       {{"LERGE", false, {0, 0, 0, 0}}, {"MERGE", true, {1, 1, 1, 1}}}},
      {"GoodCopiesDisagree",
       [] {
         return std::vector{clean(), altered()};
       },
       {{"MERGE", false, {0, 0, 0, 0}, {1}}}},
      // A take missing a file; the other files still pair up by what they say.
      {"FileMissingInOneTake",
       [] {
         return std::vector{joined(clean(), 0.5, other()), damaged(other(), 1)};
       },
       {{"MERGE", true, {0, 0, 0, 0}}, {"OTHER", true, {0, 0}}}},
      // The same file twice on a tape: first with first, second with second.
      {"SameFileTwice",
       [] {
         return std::vector{joined(clean(), 0.5, damaged(clean(), 1)),
                            joined(damaged(clean(), 2), 0.5, clean())};
       },
       {{"MERGE", true, {0, 0, 0, 0}}, {"MERGE", true, {1, 0, 0, 0}}}},
      // A good CRC on a copy that is not what its place needs: damaged.
      {"EndFlagOnSectorTwo",
       [] {
         return std::vector{end_flag_set(2, END_FLAG_LAST), damaged(clean(), 1)};
       },
       {{"MERGE", true, {0, 1, 1, 1}}}},
      {"NoEndFlagOnTheLast",
       [] {
         return std::vector{end_flag_set(4, END_FLAG_MORE), damaged(clean(), 1)};
       },
       {{"MERGE", true, {0, 0, 0, 1}}}},
      // Damage of one file, each copy sound outside it: merged as one.
      {"ClickInASector",
       [] {
         return std::vector{click(clean(), 2, 100), damaged(clean(), 3)};
       },
       {{"MERGE", true, {0, 1, 0, 0}}}},
      {"ClickAtASectorsStart",
       [] {
         return std::vector{click(clean(), 2, 1), damaged(clean(), 3)};
       },
       {{"MERGE", true, {0, 1, 0, 0}}}},
      {"LongClickNearASectorsEnd",
       [] {
         return std::vector{click(clean(), 3, 230, 400), damaged(clean(), 1)};
       },
       {{"MERGE", true, {0, 0, 1, 0}}}},
      // Ninety milliseconds lost, about the most after which the next sector
      // is found again: some thirty bytes put in as zeros.
      {"LongDropoutInASector",
       [] {
         return std::vector{click(clean(), 2, 20, 4000), damaged(clean(), 3)};
       },
       {{"MERGE", true, {0, 1, 0, 0}}}},
      // A bit more read in sector 2: the rest of it one bit late, a slip the
      // comparison allows for; the parser finds the sectors after it again.
      {"BitAddedInASector",
       [] {
         return std::vector{pulse_repeated(clean(), {1, sector_byte(2, 200), 3}),
                            damaged(clean(), 1)};
       },
       {{"MERGE", true, {0, 1, 0, 0}}}},
      // Sector 3's size byte read as 128: the frame after it starts in the
      // middle of sector 3, and its bytes are not sector 4's.
      {"SizeByteDamaged",
       [] {
         return std::vector{bits_flipped(clean(), {1, sector_byte(3, 0) - 1, 7}),
                            damaged(clean(), 1)};
       },
       {{"MERGE", true, {0, 0, 1, 1}}}},
      {"BurstOfTenBadBits",
       [] {
         return std::vector{bits_flipped(clean(), {1, sector_byte(2, 60), 1}, 10),
                            damaged(clean(), 4)};
       },
       {{"MERGE", true, {0, 1, 0, 0}}}},
      // Two versions under one name and length, each damaged where the other
      // is not: merged into one they would make a file that never was.
      {"TwoVersionsDamagedApart",
       [] {
         return std::vector{damaged(clean(), 2), damaged(damaged(damaged(version_b(), 1), 3), 4)};
       },
       {{"MERGE", false, {0, 0, 0, 0}, {}, {1}, {1, 2, 3, 4}},
        {"MERGE", false, {1, 1, 1, 1}, {}, {0}, {1, 2, 3, 4}, version_b_data}}},
      // What was read before the glitch is evidence enough.
      {"TwoVersionsOneClicked",
       [] {
         return std::vector{click(clean(), 2, 100),
                            damaged(damaged(damaged(version_b(), 1), 3), 4)};
       },
       {{"MERGE", false, {0, 0, 0, 0}, {}, {1}, {1, 2, 3, 4}},
        {"MERGE", false, {1, 1, 1, 1}, {}, {0}, {1, 2, 3, 4}, version_b_data}}},
      {"TwoVersionsBothGood",
       [] {
         return std::vector{clean(), version_b()};
       },
       {{"MERGE", false, {0, 0, 0, 0}, {}, {1}, {1, 2, 3, 4}},
        {"MERGE", false, {1, 1, 1, 1}, {}, {0}, {1, 2, 3, 4}, version_b_data}}},
      // Alike up to the edit: told apart by what follows it.
      {"EditedVersion",
       [] {
         return std::vector{damaged(edited(), 3), damaged(clean(), 4)};
       },
       {{"MERGE", false, {0, 0, 0, 0}, {}, {1}, {3, 4}, edited_data},
        {"MERGE", false, {1, 1, 1, 1}, {}, {0}, {3, 4}}}},
      // Other bytes everywhere, but no good copy to give the merged file: a
      // take read through heavy noise looks the same, and changes nothing.
      {"OtherBytesInATakeWithNoGoodCopy",
       [] {
         return std::vector{clean(), damaged(damaged(damaged(damaged(version_b(), 1), 2), 3), 4)};
       },
       {{"MERGE", true, {0, 0, 0, 0}}}},
      // Both versions on the tape, the first one's name misread in take 2:
      // its second file is the tape's second, not a rival of the first.
      {"TwoVersionsOnTheTapeOneNameMisread",
       [] {
         return std::vector{joined(clean(), 0.5, version_b()),
                            joined(bits_flipped(clean(), {0, 9, 0}), 0.5, version_b())};
       },
       {{"MERGE", true, {0, 0, 0, 0}},
        {"MERGE", true, {0, 0, 0, 0}, {}, {}, {}, version_b_data},
        {"LERGE", false, {1, 1, 1, 1}}}},
      // Takes of one version go together, whatever order they come in.
      {"ThreeTakesTwoVersions",
       [] {
         return std::vector{damaged(clean(), 2), damaged(version_b(), 1), damaged(clean(), 3)};
       },
       {{"MERGE", false, {0, 2, 0, 0}, {}, {1}, {1, 2, 3, 4}},
        {"MERGE", false, {1, 1, 1, 1}, {}, {0, 2}, {1, 2, 3, 4}, version_b_data}}},
  };
  return kCases;
}

class TakeMerge : public testing::TestWithParam<std::size_t> {};

TEST_P(TakeMerge, EachSectorFromATakeThatReadItWell) {
  const Case& c = cases()[GetParam()];
  std::vector<std::vector<TapeFile>> takes;
  for (const Signal& s : c.takes())
    takes.push_back(scanned_files(s));
  std::vector<MergedFile> merged = merge_takes(takes);
  ASSERT_EQ(merged.size(), c.files.size());
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const MergedFile& m = merged[i];
    const Expected& e = c.files[i];
    SCOPED_TRACE("file " + std::to_string(i + 1));
    EXPECT_EQ(m.tape.name, e.name);
    EXPECT_EQ(m.intact(), e.intact);
    EXPECT_FALSE(m.repaired());
    std::vector<std::size_t> from;
    for (const MergedSector& s : m.sectors)
      from.push_back(s.take.value_or(kNone));
    EXPECT_EQ(from, e.takes);
    EXPECT_EQ(m.disagreeing(), e.disagreeing);
    EXPECT_EQ(m.told_apart, e.apart);
    EXPECT_EQ(m.telling_sectors, e.telling);
    auto data = e.name == "OTHER" ? varied_bytes(300, 9) : e.content();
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

INSTANTIATE_TEST_SUITE_P(Takes, TakeMerge, testing::Range<std::size_t>(0, cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& I) {
                           return std::string(cases()[I.param].name);
                         });

// COPY with its bit stream moved on by MOVED bits from data byte FROM on:
// bits added (MOVED > 0) or swallowed (MOVED < 0) there, the length kept.
std::vector<std::uint8_t> slipped(const std::vector<std::uint8_t>& copy, std::size_t from,
                                  int moved) {
  std::vector<bool> bits;
  for (std::size_t k = 0; k < 8 * copy.size(); ++k)
    bits.push_back((copy[k / 8] >> (k % 8) & 1) != 0);
  auto at = bits.begin() + static_cast<std::ptrdiff_t>(8 * from);
  if (moved > 0) bits.insert(at, static_cast<std::size_t>(moved), true);
  if (moved < 0) bits.erase(at, at - moved);
  std::vector<std::uint8_t> out(copy.size(), 0);
  for (std::size_t k = 0; k < 8 * out.size() && k < bits.size(); ++k)
    out[k / 8] |= static_cast<std::uint8_t>((bits[k] ? 1u : 0u) << (k % 8));
  return out;
}

// COPY with COUNT bytes from AT on, every STEP-th, other.
std::vector<std::uint8_t> changed(std::vector<std::uint8_t> copy, std::size_t at, std::size_t count,
                                  std::size_t step = 1) {
  for (std::size_t k = 0; k < count; ++k)
    copy.at(at + k * step) ^= 0x5A;
  return copy;
}

TEST(TakeMergeRule, OtherDataIsToldFromDamage) {
  const std::vector<std::uint8_t> sector(merge_data().begin(), merge_data().begin() + SECTOR_SIZE);
  const std::vector<std::uint8_t> other(version_b_data().begin(),
                                        version_b_data().begin() + SECTOR_SIZE);
  const std::vector<std::uint8_t> prefix(sector.begin(), sector.begin() + 40);
  struct RuleCase {
    const char* name;
    std::vector<std::uint8_t> a, b;
    bool other;
  };
  const std::vector<RuleCase> cases = {
      {"the same bytes", sector, sector, false},
      {"a weak bit", changed(sector, 100, 1), sector, false},
      {"a quarter of the bytes scattered", changed(sector, 0, 64, 4), sector, false},
      {"a byte more than a quarter", changed(changed(sector, 0, 64, 4), 1, 1), sector, true},
      {"every byte other", other, sector, true},
      {"alike up to an edit at byte 150", changed(sector, 150, 106), sector, true},
      {"a bit added at byte 60", slipped(sector, 60, 1), sector, false},
      {"two bits swallowed at byte 0", slipped(sector, 0, -2), sector, false},
      {"two bits added, then weak bits", changed(slipped(sector, 30, 2), 200, 10, 5), sector,
       false},
      {"three bits added", slipped(sector, 60, 3), sector, true},
      {"a whole byte more: an edit", slipped(sector, 60, 8), sector, true},
      // A copy read up to a glitch: as far as it goes.
      {"read up to a glitch, the same", prefix, sector, false},
      {"read up to a glitch, other", prefix, other, true},
      {"seven bytes, all other", std::vector(other.begin(), other.begin() + 7), sector, false},
      {"eight bytes, all other", std::vector(other.begin(), other.begin() + 8), sector, true},
      {"nothing read", {}, sector, false},
  };
  for (const RuleCase& c : cases) {
    EXPECT_EQ(other_data(c.a, c.b), c.other) << c.name;
    EXPECT_EQ(other_data(c.b, c.a), c.other) << c.name << ", the other way";
  }
}

TEST(TakeMergeStates, WhatEachTakeReadIsKept) {
  std::vector<std::vector<TapeFile>> takes = {scanned_files(damaged(clean(), 2)),
                                              scanned_files(bits_flipped(clean(), {0, 20, 1}))};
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
std::vector<TapeFile> repaired_in(const Signal& in, unsigned number, bool alter = false) {
  std::vector<TapeFile> files = scanned_files(in);
  TapeBlock& d = *files.at(0).data;
  SectorInfo& s = d.sectors.at(number - 1);
  s.repaired.push_back({s.offset + 30, 2, s.pos});
  if (alter) {
    d.bytes[s.offset + 30] ^= 0x04;
    std::size_t at = 28;  // the byte's place in the sector's data
    for (unsigned k = 1; k < number; ++k)
      at += d.sectors.at(k - 1).length;
    files.at(0).content.at(at) ^= 0x04;
  }
  return files;
}

TEST(TakeMergeStates, AGoodCopyBeatsARepairedOne) {
  struct RepairCase {
    const char* name;
    std::vector<std::vector<TapeFile>> takes;
    std::size_t take;  // of sector 2
    CopyState state;
    std::vector<std::size_t> disagreeing;
    bool repaired;
  };
  const std::vector<RepairCase> cases = {
      {"repaired, then good",
       {repaired_in(clean(), 2), scanned_files(clean())},
       1,
       CopyState::kGood,
       {},
       false},
      {"repaired, then damaged",
       {repaired_in(clean(), 2), scanned_files(damaged(clean(), 2))},
       0,
       CopyState::kRepaired,
       {},
       true},
      // A wrong repair: the good copy stands, and the file with it.
      {"repaired wrongly, then good",
       {repaired_in(clean(), 2, true), scanned_files(clean())},
       1,
       CopyState::kGood,
       {0},
       false},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MergedFile> merged = merge_takes(c.takes);
    ASSERT_EQ(merged.size(), 1u);
    const MergedSector& s = merged[0].sectors.at(1);
    EXPECT_EQ(s.take, c.take);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.disagreeing, c.disagreeing);
    EXPECT_TRUE(merged[0].intact());
    EXPECT_EQ(merged[0].repaired(), c.repaired);
    EXPECT_EQ(merged[0].tape.content, merge_data());
  }
}

}  // namespace

namespace {

// A file as far as grouping looks: its head block's fields, where that was
// read to its end; LENGTH 0 for one whose head block was lost.
TapeFile head_only(const std::string& name, std::uint16_t length, std::uint8_t type = 1) {
  TapeFile f;
  if (length == 0) return f;
  f.head.emplace();
  f.head->complete = true;
  f.name = name;
  f.type = type;
  f.length = length;
  return f;
}

// Recordings are one tape through every file shared, however far apart in
// the order given; a name alone, or a lost head block, shares nothing.
TEST(TapesOfTakes, GroupedThroughSharedFiles) {
  struct GroupCase {
    const char* name;
    std::vector<std::vector<TapeFile>> takes;
    std::vector<std::vector<std::size_t>> tapes;
  };
  const TapeFile a = head_only("A", 100), b = head_only("B", 200), c = head_only("C", 300);
  const std::vector<GroupCase> cases = {
      {"none shared", {{a}, {b}, {c}}, {{0}, {1}, {2}}},
      {"all one tape", {{a, b}, {b}, {a}}, {{0, 1, 2}}},
      {"joined through a third", {{a}, {c}, {b}, {a, b}}, {{0, 2, 3}, {1}}},
      {"a later one joins two groups", {{a}, {b}, {c}, {b, a}}, {{0, 1, 3}, {2}}},
      {"same name, other length", {{a}, {head_only("A", 101)}}, {{0}, {1}}},
      {"same name and length, other type", {{a}, {head_only("A", 100, 2)}}, {{0}, {1}}},
      {"head block lost, or nothing found",
       {{a}, {head_only("A", 0)}, {}, {a}},
       {{0, 3}, {1}, {2}}},
  };
  for (const GroupCase& c_in : cases) {
    EXPECT_EQ(tapes_of(c_in.takes), c_in.tapes) << c_in.name;
  }
}

}  // namespace
