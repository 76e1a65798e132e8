// The parser's side of recovery, fed bit by bit as the decoder feeds it: the
// bytes of a converter recording's blocks, with a glitch (bits lost or
// added, and the parser told) or weak bits (read wrongly, with a small
// margin) where a case puts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "format/tape_layout.h"
#include "scan/out/report.h"
#include "scan/tape/tape_parser.h"
#include "tests/support/bytes.h"
#include "tests/support/tape_damage.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

constexpr std::size_t kSize = 1000;  // four sectors, the last of 232 bytes

const std::vector<std::uint8_t>& data() {
  static const auto kData = varied_bytes(kSize, 1);
  return kData;
}

// The blocks' bytes as the scanner reads them from the converter's recording.
const TapeFile& clean() {
  static const TapeFile kF = scanned_files(tape_recording("PARSE", data())).at(0);
  return kF;
}

constexpr SamplePos kBitSamples = 19;

struct Glitch {
  std::size_t at = 0;  // the bit of the block it comes before
  long lost = 0;       // bits it eats (negative: noise bits it adds)
  // False: the bits are lost or added cleanly, and the parser is not told.
  bool told = true;
};

struct Damage {
  std::vector<Glitch> glitches;   // in the order of the block
  std::vector<std::size_t> weak;  // bits read wrongly, only just
};

// One block's bytes fed as bits from sample AT on.
void feed(TapeParser& p, const std::vector<std::uint8_t>& bytes, const Damage& d, SamplePos& at) {
  p.block_start({.lead_start = at, .sync = at});
  std::vector<bool> bits;
  for (std::uint8_t b : bytes) {
    for (int i = 0; i < 8; ++i)
      bits.push_back(((b >> i) & 1) != 0);
  }
  auto glitch = d.glitches.begin();
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (glitch != d.glitches.end() && glitch->at == i) {
      if (glitch->told && !p.glitch(at)) return;
      if (glitch->lost >= 0) {
        i += static_cast<std::size_t>(glitch->lost);
      } else {
        for (long k = 0; k < -glitch->lost; ++k)
          if (!p.bit({k % 3 == 0, glitch->told ? 0.1f : 0.9f, at, at + kBitSamples})) return;
      }
      ++glitch;
    }
    bool weak = std::ranges::count(d.weak, i) > 0;
    BitRead r{bits[i] != weak, weak ? 0.2f : 0.9f, at, at + kBitSamples};
    at += kBitSamples;
    if (!p.bit(r)) return;
  }
  p.block_lost(at);
}

// Bit BIT of data byte INDEX of sector NUMBER, in the data block.
std::size_t data_bit(unsigned number, std::size_t index, unsigned bit = 0) {
  return 8 * sector_byte(number, index) + bit;
}

TapeFile parsed(const Damage& head, const Damage& data_block, bool repair = true,
                FileDetail detail = FileDetail::kAll) {
  TapeParser p({}, {}, true, repair, detail);
  SamplePos at = 1000;
  feed(p, clean().head->bytes, head, at);
  feed(p, clean().data->bytes, data_block, at);
  p.finish();
  std::vector<TapeFile> files = p.take_files();
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? TapeFile{} : files.front();
}

bool sector_exact(const TapeFile& f, unsigned number, std::size_t from = 0) {
  std::size_t start = (number - 1) * SECTOR_SIZE;
  std::size_t end = std::min(kSize, start + SECTOR_SIZE);
  return f.content.size() == kSize &&
         std::equal(data().begin() + static_cast<std::ptrdiff_t>(start + from),
                    data().begin() + static_cast<std::ptrdiff_t>(end),
                    f.content.begin() + static_cast<std::ptrdiff_t>(start + from));
}

struct GlitchCase {
  const char* name;
  Damage data_block;
  std::vector<unsigned> broken;  // sectors marked broken by the glitch
  // Where the broken sector's bytes are exact again (data byte), if they are.
  std::optional<std::size_t> exact_from;
  bool data_head_glitch = false;
  // Data bytes of the broken sector that hold zeros: between two glitches
  // no byte has a known place.
  std::pair<std::size_t, std::size_t> zeros = {0, 0};
};

// A table's data bytes FROM to TO of sector NUMBER, and whether each is
// EXACT or zero.
std::string wrong_bytes(const TapeFile& f, unsigned number, std::size_t from, std::size_t to,
                        bool exact) {
  std::string wrong;
  for (std::size_t i = from; i < to; ++i) {
    std::size_t at = (number - 1) * SECTOR_SIZE + i;
    if (at < f.content.size() && f.content[at] != (exact ? data()[at] : 0))
      wrong.append(" ").append(std::to_string(i));
  }
  return wrong;
}

TEST(ParserRecovery, AGlitchCostsTheSectorItBreaks) {
  const std::vector<GlitchCase> cases = {
      {"in sector 1, three bits lost", {{{data_bit(1, 100), 3}}}, {1}, 101},
      {"in sector 2, three bits lost", {{{data_bit(2, 100, 5), 3}}}, {2}, 101},
      {"in sector 2, five noise bits added", {{{data_bit(2, 100, 5), -5}}}, {2}, 101},
      {"in sector 2, twelve bits lost", {{{data_bit(2, 10), 12}}}, {2}, 12},
      {"in sector 2 and on into sector 3", {{{data_bit(2, 200), 8 * 300}}}, {2, 3}},
      {"in the last sector", {{{data_bit(4, 30), 3}}}, {4}},
      {"in the data block head", {{{8 * 3 + 2, 4}}}, {}, std::nullopt, true},
      {"twice in sector 2",
       {{{data_bit(2, 10), 3}, {data_bit(2, 200), -5}}},
       {2},
       200,
       false,
       {10, 200}},
      {"three times in sector 1",
       {{{data_bit(1, 20, 4), 2}, {data_bit(1, 90), -3}, {data_bit(1, 150, 1), 12}}},
       {1},
       152,
       false,
       {20, 151}},
  };
  for (const GlitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    TapeFile f = parsed({}, c.data_block);
    ASSERT_TRUE(f.data);
    const TapeBlock& d = *f.data;
    EXPECT_TRUE(f.complete());
    EXPECT_EQ(d.glitch.has_value(), c.data_head_glitch);
    ASSERT_EQ(d.sectors.size(), 4u);
    for (const SectorInfo& s : d.sectors) {
      bool broken = std::ranges::count(c.broken, s.number) > 0;
      EXPECT_EQ(s.glitch.has_value(), broken) << "sector " << int{s.number};
      EXPECT_EQ(s.crc_ok, !broken) << "sector " << int{s.number};
      EXPECT_TRUE(s.complete);
      EXPECT_EQ(s.length, SECTOR_DATA_BYTES(kSize, s.number));
      if (!broken) {
        EXPECT_TRUE(sector_exact(f, s.number)) << "sector " << int{s.number};
      }
    }
    if (c.exact_from) {
      EXPECT_TRUE(sector_exact(f, c.broken.front(), *c.exact_from));
    }
    if (!c.broken.empty()) {
      auto [from, to] = c.zeros;
      EXPECT_EQ(wrong_bytes(f, c.broken.front(), 0, from, true), "");
      EXPECT_EQ(wrong_bytes(f, c.broken.front(), from, to, false), "");
    }
    EXPECT_EQ(f.intact(), c.broken.empty());
  }
}

struct SlipCase {
  const char* name;
  Damage data_block;
  std::vector<unsigned> bad;       // sectors whose CRC stays bad
  std::size_t exact_to = 0;        // data bytes of the first bad one read right
  std::vector<unsigned> repaired;  // sectors repaired
};

// Bits lost or added with nothing the decoder takes for a glitch (a pulse
// missing, one played twice): only the sector's CRC shows it, and the
// sectors after it are found again where they lie.
TEST(ParserRecovery, ASectorsBitsSlippedUnseenCostThatSector) {
  const auto weak_run = [](unsigned sector, std::size_t count) {
    std::vector<std::size_t> bits;
    for (std::size_t i = 0; i < count; ++i)
      bits.push_back(data_bit(sector, 60) + i);
    return bits;
  };
  const std::vector<SlipCase> cases = {
      {"one bit lost in sector 2", {{{data_bit(2, 100, 3), 1, false}}}, {2}, 100},
      {"one bit added in sector 2", {{{data_bit(2, 100, 3), -1, false}}}, {2}, 100},
      {"three bits lost in sector 1", {{{data_bit(1, 40), 3, false}}}, {1}, 40},
      {"one bit lost in sector 3, before the last", {{{data_bit(3, 7, 6), 1, false}}}, {3}, 7},
      {"one bit lost in sectors 1 and 2",
       {{{data_bit(1, 50), 1, false}, {data_bit(2, 100), 1, false}}},
       {1, 2},
       50},
      {"one bit added in sector 1, one lost in sector 2",
       {{{data_bit(1, 50), -1, false}, {data_bit(2, 100), 1, false}}},
       {1, 2},
       50},
      {"one bit lost in sector 2, sector 3 read wrongly too",
       {{{data_bit(2, 100), 1, false}}, weak_run(3, 10)},
       {2, 3},
       100},
      {"one bit lost in sector 2, a weak bit in sector 3",
       {{{data_bit(2, 100), 1, false}}, weak_run(3, 1)},
       {2},
       100,
       {3}},
      // No slip: every sector is where the layout has it.
      {"sector 2 read wrongly", {{}, weak_run(2, 10)}, {2}, 60},
      {"sectors 2 and 3 read wrongly",
       {{},
        [&] {
          auto b = weak_run(2, 10);
          auto c = weak_run(3, 10);
          b.insert(b.end(), c.begin(), c.end());
          return b;
        }()},
       {2, 3},
       60},
  };
  for (const SlipCase& c : cases) {
    SCOPED_TRACE(c.name);
    TapeFile f = parsed({}, c.data_block);
    ASSERT_TRUE(f.data);
    const TapeBlock& d = *f.data;
    EXPECT_TRUE(f.complete());
    ASSERT_EQ(d.sectors.size(), 4u);
    for (unsigned n = 1; n <= 4; ++n) {
      const SectorInfo& s = d.sectors[n - 1];
      bool bad = std::ranges::count(c.bad, n) > 0;
      EXPECT_EQ(s.number, n);
      EXPECT_FALSE(s.glitch) << "sector " << n;
      EXPECT_EQ(s.crc_ok, !bad) << "sector " << n;
      EXPECT_EQ(!s.repaired.empty(), std::ranges::count(c.repaired, n) > 0) << "sector " << n;
      if (!bad) {
        EXPECT_TRUE(sector_exact(f, n)) << "sector " << n;
      }
    }
    EXPECT_EQ(wrong_bytes(f, c.bad.front(), 0, c.exact_to, true), "");
  }
}

TEST(ParserRecovery, AGlitchInTheHeadBlockCutsItShort) {
  TapeFile f = parsed({{{8 * 12, 3}}}, {});
  ASSERT_TRUE(f.head);
  EXPECT_FALSE(f.head->complete);
  EXPECT_TRUE(f.head->glitch);
  EXPECT_FALSE(f.intact());
}

TEST(ParserRecovery, AGlitchInADataBlockWithoutItsHeadEndsTheBlockInItsSector) {
  TapeParser p;
  SamplePos at = 1000;
  feed(p, clean().data->bytes, {{{data_bit(2, 100), 3}}}, at);
  p.finish();
  std::vector<TapeFile> files = p.take_files();
  ASSERT_EQ(files.size(), 1u);
  ASSERT_TRUE(files[0].data);
  const TapeBlock& d = *files[0].data;
  EXPECT_FALSE(d.glitch);
  ASSERT_EQ(d.sectors.size(), 2u);
  EXPECT_FALSE(d.sectors[0].glitch);
  EXPECT_TRUE(d.sectors[1].glitch);
  EXPECT_FALSE(d.sectors[1].complete);
}

struct MendCase {
  const char* name;
  Damage data_block;
  bool repair = true;
  unsigned put_back = 0;  // 0: not mended
};

TEST(ParserRecovery, BitsAGlitchLostArePutBackWhereTheCrcThenChecks) {
  const std::vector<MendCase> cases = {
      {"one lost in sector 2", {{{data_bit(2, 100, 5), 1}}}, true, 1},
      // Sector 1's CRC runs on from the data block head.
      {"two lost in sector 1", {{{data_bit(1, 50, 2), 2}}}, true, 2},
      {"two lost across a byte's end", {{{data_bit(3, 7, 7), 2}}}, true, 2},
      {"one lost, repair off", {{{data_bit(2, 100, 5), 1}}}, false, 0},
      // The glitch was not all that went wrong: no value makes the CRC check.
      {"one lost, and a bit read wrong",
       {{{data_bit(2, 100, 5), 1}}, {data_bit(2, 30, 1)}},
       true,
       0},
      {"three lost", {{{data_bit(2, 100, 5), 3}}}, true, 0},
      {"one added", {{{data_bit(2, 100, 5), -1}}}, true, 0},
      // Reported at both ends of the burst.
      {"one lost, the glitch told twice",
       {{{data_bit(2, 100, 5), 1}, {data_bit(2, 100, 7), 0}}},
       true,
       1},
      // What lies between two glitches has no known place.
      {"one lost, another glitch further on",
       {{{data_bit(2, 100, 5), 1}, {data_bit(2, 120), 0}}},
       true,
       0},
  };
  for (const MendCase& c : cases) {
    SCOPED_TRACE(c.name);
    TapeFile f = parsed({}, c.data_block, c.repair);
    ASSERT_TRUE(f.data);
    const auto broken = std::ranges::find_if(
        f.data->sectors, [](const SectorInfo& s) { return s.glitch.has_value(); });
    ASSERT_NE(broken, f.data->sectors.end());
    EXPECT_EQ(broken->mended, c.put_back);
    EXPECT_EQ(broken->crc_ok, c.put_back > 0);
    EXPECT_EQ(f.intact(), c.put_back > 0);
    EXPECT_EQ(f.repaired(), c.put_back > 0);
    if (c.put_back > 0) {
      EXPECT_EQ(f.content, data());
    }
  }
}

TEST(ParserRecovery, ASectorMendedSaysSo) {
  ScanResult r;
  r.format = {44100, 1, "16-bit PCM"};
  r.files.push_back(parsed({}, {{{data_bit(2, 100, 5), 2}}}));
  const std::string text = text_report({.recording = "tape.wav", .result = &r});
  EXPECT_NE(text.find(": 256 bytes, CRC good, glitch at "), std::string::npos) << text;
  EXPECT_NE(text.find(" mended (2 bits put back)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("intact after repair"), std::string::npos) << text;
  const std::string json = json_report({.recording = "tape.wav", .result = &r});
  EXPECT_NE(json.find("\"bits_put_back\": 2}"), std::string::npos) << json;
}

struct RepairCase {
  const char* name;
  Damage head, data_block;
  bool repair;
  std::size_t repaired_bits;  // 0: not repaired
};

TEST(ParserRecovery, WeakBitsAreRepairedByTheCrc) {
  const std::vector<RepairCase> cases = {
      {"one in sector 3", {}, {.weak = {data_bit(3, 60, 1)}}, true, 1},
      {"one in sector 3, repair off", {}, {.weak = {data_bit(3, 60, 1)}}, false, 0},
      {"two in sector 1, one in the sector count",
       {},
       {.weak = {8 * AT_SECTORS + 1, data_bit(1, 7, 6)}},
       true,
       2},
      {"one in the head block's name", {.weak = {8 * (AT_NAME_LENGTH + 2) + 1}}, {}, true, 1},
      {"ten in a burst", {}, {.weak = {800, 801, 802, 803, 804, 805, 806, 807, 808, 809}}, true, 0},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    TapeFile f = parsed(c.head, c.data_block, c.repair);
    ASSERT_TRUE(f.head && f.data);
    EXPECT_EQ(f.intact(), c.repaired_bits > 0);
    EXPECT_EQ(f.repaired(), c.repaired_bits > 0);
    std::size_t repaired = 0;
    for (const TapeBlock* b : {&*f.head, &*f.data}) {
      for (const SectorInfo& s : b->sectors)
        repaired += s.repaired.size();
    }
    EXPECT_EQ(repaired, c.repaired_bits);
    if (c.repaired_bits > 0) {
      EXPECT_EQ(f.name, "PARSE");
      EXPECT_EQ(f.data->announced, 4);
      EXPECT_EQ(f.content, data());
    }
  }
}

TEST(ParserRecovery, ARepairNamesItsBits) {
  std::size_t bit = data_bit(3, 60, 1);
  TapeFile f = parsed({}, {.weak = {bit}});
  ASSERT_TRUE(f.data);
  const SectorInfo& s = f.data->sectors.at(2);
  ASSERT_EQ(s.repaired.size(), 1u);
  EXPECT_EQ(s.repaired[0].byte, bit / 8);
  EXPECT_EQ(s.repaired[0].bit, bit % 8);
  EXPECT_GT(s.repaired[0].pos, f.data->byte_pos.at(bit / 8) - 1);
  EXPECT_LT(s.repaired[0].pos, f.data->byte_pos.at(bit / 8 + 1));
}

// What a closed file keeps changes nothing its report says, however its
// reading went; its data is kept where it is asked for.
TEST(ParserRecovery, WhatAClosedFileKeepsLeavesItsReportAsItWas) {
  struct DetailCase {
    const char* name;
    Damage head, data_block;
  };
  const std::vector<DetailCase> cases = {
      {"read clean", {}, {}},
      {"a glitch costs sector 2", {}, {{{data_bit(2, 100, 5), 3}}}},
      {"a glitch on into sector 3", {}, {{{data_bit(2, 200), 8 * 300}}}},
      {"a glitch in the last sector", {}, {{{data_bit(4, 30), 3}}}},
      {"a glitch in the data block head", {}, {{{8 * 3 + 2, 4}}}},
      {"two bits lost and put back", {}, {{{data_bit(1, 50, 2), 2}}}},
      {"a weak bit repaired", {}, {.weak = {data_bit(3, 60, 1)}}},
      {"the head block cut short", {{{8 * 12, 3}}}, {}},
  };
  const auto report = [](const TapeFile& f) {
    ScanResult r;
    r.format = {44100, 1, "16-bit PCM"};
    r.files.push_back(f);
    const ScanReport shown{.recording = "tape.wav", .result = &r};
    return text_report(shown) + json_report(shown);
  };
  // Where each sector starts, some not in the report (the head block's).
  const auto starts = [](const TapeFile& f) {
    std::vector<SamplePos> at;
    for (const auto& block : {f.head, f.data}) {
      for (const SectorInfo& s : block ? block->sectors : std::vector<SectorInfo>{})
        at.push_back(s.pos);
    }
    return at;
  };
  for (const DetailCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TapeFile all = parsed(c.head, c.data_block);
    std::vector<SamplePos> number_bytes;
    for (const auto& block : {all.head, all.data}) {
      for (const SectorInfo& s : block ? block->sectors : std::vector<SectorInfo>{})
        number_bytes.push_back(block->byte_pos.at(s.offset));
    }
    EXPECT_EQ(starts(all), number_bytes);
    for (FileDetail detail : {FileDetail::kData, FileDetail::kReport}) {
      const bool data = detail == FileDetail::kData;
      SCOPED_TRACE(data ? "with its data" : "without");
      const TapeFile kept = parsed(c.head, c.data_block, true, detail);
      EXPECT_EQ(report(kept), report(all));
      EXPECT_EQ(starts(kept), starts(all));
      EXPECT_EQ(kept.data_read(), all.content.size());
      EXPECT_EQ(kept.content, data ? all.content : std::vector<std::uint8_t>{});
      for (const auto& block : {kept.head, kept.data}) {
        if (block) {
          EXPECT_TRUE(block->byte_pos.empty());
        }
      }
      if (kept.data) {
        EXPECT_LE(kept.data->bytes.size(), BLOCK_HEAD);
      }
    }
  }
}

}  // namespace
