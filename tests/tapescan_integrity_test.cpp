// Sectors moved on tape (a splice, a rewind, a dub gone wrong): every CRC is
// good, yet the file is not what was saved. Each is named with its place and
// the file is not intact; --keep-damaged writes what was read. Then the rest
// of the rules, on blocks handed to the parser byte by byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "format/crc.h"
#include "format/tape_layout.h"
#include "scan/report.h"
#include "scan/scanner.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_damage.h"
#include "tests/support/wav_signal.h"

namespace {

// Four sectors, the last one short.
constexpr std::size_t SIZE = 1000;

const Signal& FOUR_SECTORS() {
  static const Signal s = TAPE_RECORDING("FOUR", INDEX_BYTES(SIZE));
  return s;
}

// The samples of sector NUMBER (not the last), from its number byte to the
// next sector's.
std::pair<std::size_t, std::size_t> SECTOR_SAMPLES(unsigned NUMBER) {
  static const TapeFile f = SCANNED_FILES(FOUR_SECTORS()).at(0);
  const TapeBlock& d = *f.DATA;
  auto at = [&](unsigned N) {
    return static_cast<std::size_t>(d.BYTE_POS.at(d.SECTORS.at(N - 1).OFFSET));
  };
  return {at(NUMBER), at(NUMBER + 1)};
}

// The recording with its sectors in this order (each as recorded).
Signal SECTORS_AS(const std::vector<unsigned>& ORDER) {
  const auto& s = FOUR_SECTORS().S;
  Signal out{{}, FOUR_SECTORS().RATE};
  std::size_t from = SECTOR_SAMPLES(1).first, to = SECTOR_SAMPLES(3).second;
  out.S.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(from));
  for (unsigned n : ORDER) {
    auto [a, b] = SECTOR_SAMPLES(n);
    out.S.insert(out.S.end(), s.begin() + static_cast<std::ptrdiff_t>(a),
                 s.begin() + static_cast<std::ptrdiff_t>(b));
  }
  out.S.insert(out.S.end(), s.begin() + static_cast<std::ptrdiff_t>(to), s.end());
  return out;
}

std::string SECONDS(SamplePos P) {
  std::array<char, 32> b{};
  std::snprintf(b.data(), b.size(), "%.3f s", static_cast<double>(P) / 44100);
  return b.data();
}

struct MovedCase {
  const char* NAME;
  std::vector<unsigned> ORDER;  // sectors 1..3 as they lie on tape; 4 follows
  // Sector lines (by index into the sectors read) and the notes they carry.
  std::vector<std::pair<std::size_t, std::string>> NOTES;
  std::vector<std::string> LINES;  // further text the report must have
  std::string VERDICT;
  std::vector<std::string> JSON_KINDS;
  bool KEPT;  // written with --keep-damaged
};

TEST(TapescanIntegrity, MovedSectorsAreNamedAndNotIntact) {
  const std::vector<MovedCase> cases = {
      {"sectors 2 and 3 swapped",
       {1, 3, 2},
       {{1, "out of order"}, {2, "out of order"}},
       {},
       "  damaged: sectors 3, 2 out of order\n",
       {"sector_out_of_order"},
       true},
      {"sector 2 twice",
       {1, 2, 2, 3},
       {{2, "read before"}, {3, "no end flag on the last sector"}},
       {"    sector 4 missing, due at "},
       "  incomplete: sector 2 read twice; sector 4 missing; 1024 data bytes where the head "
       "block announces 1000\n",
       {"sector_repeated", "sector_missing", "end_flag_missing", "data_length"},
       false},
      {"sector 3 missing",
       {1, 2},
       {},
       {"    sector 3 missing, due at "},
       "  incomplete: sector 3 missing; 744 data bytes where the head block announces 1000\n",
       {"sector_missing", "data_length"},
       false},
  };
  TempDir dir;
  for (const MovedCase& c : cases) {
    Signal moved = SECTORS_AS(c.ORDER);
    std::vector<TapeFile> files = SCANNED_FILES(moved);
    ASSERT_EQ(files.size(), 1u) << c.NAME;
    const TapeBlock& d = *files[0].DATA;
    WRITE_FILE(dir / "moved.wav", ENCODE_WAV(moved, {.FORMAT = SampleFormat::U8}));
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    RunResult r = RUN_PROGRAM(TAPESCAN(), {"-o", "out", "moved.wav"}, {.CWD = dir.path()});
    EXPECT_EQ(r.STATUS, 1) << c.NAME << "\n" << r.OUT;
    for (auto [index, note] : c.NOTES) {
      const SectorInfo& s = d.SECTORS.at(index);
      std::string line = "    sector " + std::to_string(s.NUMBER) + " at " + SECONDS(s.POS) +
                         ": 256 bytes, CRC good, " + note + "\n";
      EXPECT_NE(r.OUT.find(line), std::string::npos) << c.NAME << ": " << line << r.OUT;
    }
    for (const std::string& line : c.LINES)
      EXPECT_NE(r.OUT.find(line), std::string::npos) << c.NAME << ": " << line << r.OUT;
    EXPECT_NE(r.OUT.find(c.VERDICT), std::string::npos) << c.NAME << "\n" << r.OUT;
    EXPECT_TRUE(r.OUT.ends_with("1 file found, 0 intact, 1 block with errors\n")) << c.NAME;
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "FOUR.cas")) << c.NAME;

    RunResult json = RUN_PROGRAM(TAPESCAN(), {"--json", "moved.wav"}, {.CWD = dir.path()});
    EXPECT_EQ(json.STATUS, 1) << c.NAME;
    EXPECT_NE(json.OUT.find("\"intact\": false"), std::string::npos) << c.NAME;
    for (const std::string& kind : c.JSON_KINDS) {
      EXPECT_NE(json.OUT.find("{\"kind\": \"" + kind + "\", \"sector\": "), std::string::npos)
          << c.NAME << ": " << kind << "\n"
          << json.OUT;
    }

    RunResult kept =
        RUN_PROGRAM(TAPESCAN(), {"-o", "out", "--keep-damaged", "moved.wav"}, {.CWD = dir.path()});
    EXPECT_EQ(kept.STATUS, 1) << c.NAME;
    EXPECT_EQ(std::filesystem::exists(dir / "out" / "FOUR.cas"), c.KEPT) << c.NAME;
    if (c.KEPT) {
      // As read: the data of sectors 1, 3, 2, 4.
      auto cas = READ_FILE(dir / "out" / "FOUR.cas");
      auto data = INDEX_BYTES(SIZE);
      std::vector<std::uint8_t> read(data.begin(), data.begin() + 256);
      read.insert(read.end(), data.begin() + 512, data.begin() + 768);
      read.insert(read.end(), data.begin() + 256, data.begin() + 512);
      read.insert(read.end(), data.begin() + 768, data.end());
      ASSERT_EQ(cas.size(), 144 + SIZE) << c.NAME;
      EXPECT_TRUE(std::equal(read.begin(), read.end(), cas.begin() + 144)) << c.NAME;
    }
  }
}

// A data block as bytes, each sector's CRC made good: the parser is handed
// them as the decoder would.
struct SectorBytes {
  std::uint8_t NUMBER;
  std::size_t LENGTH = 256;
  std::uint8_t END_FLAG = END_FLAG_MORE;
};

// EXTRA_HEAD bytes more in the head block than its name's length gives it,
// before its end flag, its bytes in head counting them.
TapeFile PARSED(std::uint16_t LENGTH, std::uint8_t ANNOUNCED, const std::vector<SectorBytes>& S,
                std::uint8_t BUFFERING = NON_BUFFERED, std::uint8_t EXTRA_HEAD = 0) {
  std::vector<std::uint8_t> head = {START_BYTE,
                                    SYNC_BYTE,
                                    HEAD_BLOCK,
                                    NON_BUFFERED,
                                    NOT_PROTECTED,
                                    HEAD_SECTORS,
                                    0,
                                    1 + HEAD_BYTES_BEYOND_NAME - 1,
                                    1,
                                    'X'};
  head[AT_BIHS] = 1 + HEAD_BYTES_BEYOND_NAME;
  std::vector<std::uint8_t> after = {FILL_BYTE, 0x01, static_cast<std::uint8_t>(LENGTH),
                                     static_cast<std::uint8_t>(LENGTH >> 8), AUTOSTART};
  head.insert(head.end(), after.begin(), after.end());
  head.insert(head.end(), HEAD_FILL_BYTES + 1 + EXTRA_HEAD, 0);  // fill, version
  head[AT_BIHS] = static_cast<std::uint8_t>(head[AT_BIHS] + EXTRA_HEAD);
  head.push_back(END_FLAG_MORE);
  std::uint16_t crc = BYTES_CRC(std::span(head).subspan(AT_SYNC));
  APPEND_LE(head, crc, 2);

  std::vector<std::uint8_t> data = {START_BYTE, SYNC_BYTE,     DATA_BLOCK,
                                    BUFFERING,  NOT_PROTECTED, ANNOUNCED};
  for (const SectorBytes& s : S) {
    std::size_t from = data.size() == BLOCK_HEAD ? AT_SYNC : data.size();
    data.push_back(s.NUMBER);
    data.push_back(static_cast<std::uint8_t>(s.LENGTH));
    data.insert(data.end(), s.LENGTH, s.NUMBER);
    data.push_back(s.END_FLAG);
    APPEND_LE(data, BYTES_CRC(std::span(data).subspan(from)), 2);
  }
  TapeParser parser;
  SamplePos pos = 0;
  for (const auto* block : {&head, &data}) {
    parser.BLOCK_START({pos, 100, pos + 50});
    for (std::uint8_t b : *block) {
      if (!parser.BYTE(b, pos, pos + 1)) break;
      ++pos;
    }
    pos += 1000;
  }
  parser.FINISH();
  return parser.TAKE_FILES().at(0);
}

std::vector<ViolationKind> KINDS(const TapeFile& F) {
  std::vector<ViolationKind> k;
  for (const Violation& v : F.VIOLATIONS())
    k.push_back(v.KIND);
  return k;
}

struct RuleCase {
  const char* NAME;
  std::function<TapeFile()> FILE;
  std::vector<ViolationKind> KINDS;
};

TEST(TapescanIntegrity, EachRuleOfTheLayout) {
  using K = ViolationKind;
  const std::vector<RuleCase> cases = {
      {"intact",
       [] {
         return PARSED(300, 2, {{1}, {2, 44, END_FLAG_LAST}});
       },
       {}},
      {"end flag on the first of two",
       [] {
         return PARSED(300, 2, {{1, 256, END_FLAG_LAST}});
       },
       {K::SECTOR_MISSING, K::LENGTH}},
      {"no end flag on the last",
       [] {
         return PARSED(300, 2, {{1}, {2, 44}});
       },
       {K::END_FLAG_MISSING}},
      {"one sector announced, the length needs two",
       [] {
         return PARSED(300, 1, {{1, 256, END_FLAG_LAST}});
       },
       {K::SECTOR_COUNT, K::SECTOR_MISSING, K::LENGTH}},
      {"sector numbered 0",
       [] {
         return PARSED(300, 2, {{0}, {2, 44, END_FLAG_LAST}});
       },
       {K::SECTOR_NUMBER, K::SECTOR_MISSING}},
      {"sector numbered past the count",
       [] {
         return PARSED(300, 2, {{1}, {7, 44, END_FLAG_LAST}});
       },
       {K::SECTOR_NUMBER, K::SECTOR_MISSING}},
      {"buffering byte not the layout's",
       [] {
         return PARSED(300, 2, {{1}, {2, 44, END_FLAG_LAST}}, 0x12);
       },
       {K::DATA_HEAD}},
      {"a short sector first",
       [] {
         return PARSED(300, 2, {{1, 44}, {2, 256, END_FLAG_LAST}});
       },
       {K::SECTOR_LENGTH, K::SECTOR_LENGTH}},
      {"a byte in head more than the name needs",
       [] {
         return PARSED(300, 2, {{1}, {2, 44, END_FLAG_LAST}}, NON_BUFFERED, 1);
       },
       {K::HEAD_LAYOUT}},
  };
  for (const RuleCase& c : cases) {
    TapeFile f = c.FILE();
    EXPECT_EQ(KINDS(f), c.KINDS) << c.NAME;
    EXPECT_EQ(f.INTACT(), c.KINDS.empty()) << c.NAME;
  }
}

}  // namespace
