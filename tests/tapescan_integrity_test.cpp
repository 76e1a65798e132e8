// Sectors moved on tape (a splice, a rewind, a dub gone wrong): every CRC is
// good, yet the file is not what was saved. Each is named with its place and
// the file is not intact; --keep-damaged writes what was read. Takes that
// cannot all hold one file are never merged into one called intact. Then the
// rest of the rules, on blocks handed to the parser byte by byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "format/crc.h"
#include "format/tape_layout.h"
#include "scan/out/report.h"
#include "scan/run/scanner.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_damage.h"
#include "tests/support/wav_signal.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

// Four sectors, the last one short.
constexpr std::size_t SIZE = 1000;

const Signal& FOUR_SECTORS() {
  static const Signal s = tape_recording("FOUR", index_bytes(SIZE));
  return s;
}

// The samples of sector NUMBER (not the last) of IN, from its number byte to
// the next sector's.
std::pair<std::size_t, std::size_t> SECTOR_SAMPLES(const Signal& IN, unsigned NUMBER) {
  const TapeFile f = scanned_files(IN).at(0);
  const TapeBlock& d = *f.data;
  auto at = [&](unsigned N) {
    return static_cast<std::size_t>(d.byte_pos.at(d.sectors.at(N - 1).offset));
  };
  return {at(NUMBER), at(NUMBER + 1)};
}

// A sector of a recording of four sectors.
struct Piece {
  const Signal* FROM;
  unsigned SECTOR;
};

// The recording with these sectors (each as recorded) where sectors 1..3
// of the first lay; its sector 4 follows.
Signal SECTORS_FROM(const std::vector<Piece>& ORDER) {
  const Signal& first = *ORDER.front().FROM;
  const auto& s = first.s;
  Signal out{{}, first.rate};
  std::size_t from = SECTOR_SAMPLES(first, 1).first, to = SECTOR_SAMPLES(first, 3).second;
  out.s.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(from));
  for (const Piece& p : ORDER) {
    auto [a, b] = SECTOR_SAMPLES(*p.FROM, p.SECTOR);
    out.s.insert(out.s.end(), p.FROM->s.begin() + static_cast<std::ptrdiff_t>(a),
                 p.FROM->s.begin() + static_cast<std::ptrdiff_t>(b));
  }
  out.s.insert(out.s.end(), s.begin() + static_cast<std::ptrdiff_t>(to), s.end());
  return out;
}

// The recording with its sectors in this order (each as recorded).
Signal SECTORS_AS(const std::vector<unsigned>& ORDER) {
  std::vector<Piece> pieces;
  for (unsigned n : ORDER)
    pieces.push_back({&FOUR_SECTORS(), n});
  return SECTORS_FROM(pieces);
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
    std::vector<TapeFile> files = scanned_files(moved);
    ASSERT_EQ(files.size(), 1u) << c.NAME;
    const TapeBlock& d = *files[0].data;
    write_file(dir / "moved.wav", encode_wav(moved, {.format = SampleFormat::kU8}));
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    RunResult r = run_program(tapescan_exe(), {"-o", "out", "moved.wav"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1) << c.NAME << "\n" << r.out;
    for (auto [index, note] : c.NOTES) {
      const SectorInfo& s = d.sectors.at(index);
      std::string line = "    sector " + std::to_string(s.number) + " at " + SECONDS(s.pos) +
                         ": 256 bytes, CRC good, " + note + "\n";
      EXPECT_NE(r.out.find(line), std::string::npos) << c.NAME << ": " << line << r.out;
    }
    for (const std::string& line : c.LINES)
      EXPECT_NE(r.out.find(line), std::string::npos) << c.NAME << ": " << line << r.out;
    EXPECT_NE(r.out.find(c.VERDICT), std::string::npos) << c.NAME << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with("1 file found, 0 intact, 1 block with errors\n")) << c.NAME;
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "FOUR.cas")) << c.NAME;

    RunResult json = run_program(tapescan_exe(), {"--json", "moved.wav"}, {.cwd = dir.path()});
    EXPECT_EQ(json.status, 1) << c.NAME;
    EXPECT_NE(json.out.find("\"intact\": false"), std::string::npos) << c.NAME;
    for (const std::string& kind : c.JSON_KINDS) {
      EXPECT_NE(json.out.find("{\"kind\": \"" + kind + "\", \"sector\": "), std::string::npos)
          << c.NAME << ": " << kind << "\n"
          << json.out;
    }

    RunResult kept = run_program(tapescan_exe(), {"-o", "out", "--keep-damaged", "moved.wav"},
                                 {.cwd = dir.path()});
    EXPECT_EQ(kept.status, 1) << c.NAME;
    EXPECT_EQ(std::filesystem::exists(dir / "out" / "FOUR.cas"), c.KEPT) << c.NAME;
    if (c.KEPT) {
      // As read: the data of sectors 1, 3, 2, 4, one after the other.
      const auto cas = read_file(dir / "out" / "FOUR.cas");
      const auto data = index_bytes(SIZE);
      ASSERT_EQ(cas.size(), 144 + SIZE) << c.NAME;
      auto written = cas.begin() + 144;
      for (std::ptrdiff_t sector : {0, 2, 1, 3}) {
        const auto from = data.begin() + 256 * sector;
        const auto to = sector == 3 ? data.end() : from + 256;
        EXPECT_TRUE(std::equal(from, to, written)) << c.NAME << ": sector " << sector + 1;
        written += to - from;
      }
    }
  }
}

// A click in SECTOR from its data byte 100 on: a glitch that breaks it.
Signal CLICK_IN(const Signal& IN, unsigned SECTOR) {
  return clicked(IN, {1, sector_byte(SECTOR, 100), 2}, 40);
}

// Another version of the file under the same name and length.
const std::vector<std::uint8_t>& OTHER_VERSION() {
  static const auto data = varied_bytes(SIZE, 7);
  return data;
}

// The file with ten bytes of sector 2 changed.
const Signal& SECTOR_TWO_CHANGED() {
  static const Signal s = [] {
    auto data = index_bytes(SIZE);
    for (std::size_t i = 0; i < 10; ++i)
      data[SECTOR_SIZE + 10 + i] ^= 0xFF;
    return tape_recording("FOUR", data);
  }();
  return s;
}

// A file --keep-damaged writes: its data, and the sectors of it (from 1)
// that must be exact.
struct Kept {
  const char* NAME;
  std::vector<std::uint8_t> DATA;
  std::vector<unsigned> EXACT;
};

struct TakesCase {
  const char* NAME;
  std::function<std::vector<Signal>()> TAKES;
  std::string MERGED;             // the text report from "Merged from" on
  std::vector<std::string> JSON;  // pieces of the JSON report, in order
  std::vector<Kept> KEPT;
};

// Takes whose files cannot all be one: two versions of a program under one
// name and length, each damaged where the other is not, or two good copies
// of a sector that differ within one take. Never one file called intact.
TEST(TapescanIntegrity, TakesAtOddsAreNeverMergedIntact) {
  const std::vector<TakesCase> cases = {
      {"two versions, each damaged where the other is not",
       [] {
         Signal other = tape_recording("FOUR", OTHER_VERSION());
         Signal bits_in_three = bits_flipped(other, {1, sector_byte(3, 100), 3}, 2);
         // A burst of five bits' noise: more than the CRC puts back.
         Signal burst_in_two = noise_burst(FOUR_SECTORS(), {1, sector_byte(2, 100), 2}, 120, 1);
         return std::vector{burst_in_two, CLICK_IN(CLICK_IN(bits_in_three, 1), 4)};
       },
       "Merged from 2 takes\n"
       "\n"
       "File 1: \"FOUR\"\n"
       "  take 2 holds another file of this name, type and length: its copies of sectors 1, 2, "
       "3, 4 disagree beyond their damage\n"
       "  head block: take 1\n"
       "    sector 1: take 1\n"
       "    sector 2: take 1 damaged\n"
       "    sector 3: take 1\n"
       "    sector 4: take 1\n"
       "  damaged: suspect sector 2; another file in take 2\n"
       "  not written: damaged (--keep-damaged writes it)\n"
       "\n"
       "File 2: \"FOUR\"\n"
       "  take 1 holds another file of this name, type and length: its copies of sectors 1, 2, "
       "3, 4 disagree beyond their damage\n"
       "  head block: take 2\n"
       "    sector 1: take 2 damaged\n"
       "    sector 2: take 2\n"
       "    sector 3: take 2 damaged\n"
       "    sector 4: take 2 damaged\n"
       "  damaged: suspect sectors 1, 3, 4; another file in take 1\n"
       "  not written: damaged (--keep-damaged writes it)\n"
       "\n"
       "2 files merged from 2 takes, 0 intact\n",
       {"\"found_in_takes\": [1], ",
        "\"told_apart_from\": [2], \"telling_sectors\": [1, 2, 3, 4], "
        "\"intact\": false",
        "\"found_in_takes\": [2], ",
        "\"told_apart_from\": [1], \"telling_sectors\": [1, 2, 3, 4], "
        "\"intact\": false",
        "\"files_merged\": 2, \"files_intact\": 0"},
       {{"FOUR.cas", index_bytes(SIZE), {1, 3, 4}}, {"FOUR-2.cas", OTHER_VERSION(), {2}}}},
      {"two versions, both read well",
       [] {
         return std::vector{FOUR_SECTORS(), tape_recording("FOUR", OTHER_VERSION())};
       },
       "Merged from 2 takes\n"
       "\n"
       "File 1: \"FOUR\"\n"
       "  take 2 holds another file of this name, type and length: its copies of sectors 1, 2, "
       "3, 4 disagree beyond their damage\n"
       "  head block: take 1\n"
       "    sector 1: take 1\n"
       "    sector 2: take 1\n"
       "    sector 3: take 1\n"
       "    sector 4: take 1\n"
       "  in doubt: another file in take 2\n"
       "  not written: damaged (--keep-damaged writes it)\n"
       "\n"
       "File 2: \"FOUR\"\n"
       "  take 1 holds another file of this name, type and length: its copies of sectors 1, 2, "
       "3, 4 disagree beyond their damage\n"
       "  head block: take 2\n"
       "    sector 1: take 2\n"
       "    sector 2: take 2\n"
       "    sector 3: take 2\n"
       "    sector 4: take 2\n"
       "  in doubt: another file in take 1\n"
       "  not written: damaged (--keep-damaged writes it)\n"
       "\n"
       "2 files merged from 2 takes, 0 intact\n",
       {"\"told_apart_from\": [2]", "\"told_apart_from\": [1]"},
       {{"FOUR.cas", index_bytes(SIZE), {1, 2, 3, 4}},
        {"FOUR-2.cas", OTHER_VERSION(), {1, 2, 3, 4}}}},
      {"two good copies of sector 2 in one take",
       [] {
         const Signal& four = FOUR_SECTORS();
         return std::vector{
             SECTORS_FROM({{&four, 1}, {&four, 2}, {&SECTOR_TWO_CHANGED(), 2}, {&four, 3}}),
             bits_flipped(four, {1, sector_byte(2, 100), 3}, 2)};
       },
       "Merged from 2 takes\n"
       "\n"
       "File 1: \"FOUR\"\n"
       "  head block: take 1\n"
       "    sector 1: take 1\n"
       "    sector 2: take 1 (take 1 also read other bytes; take 2 damaged)\n"
       "    sector 3: take 1\n"
       "    sector 4: take 2 (take 1 missing)\n"
       "  damaged: good copies of sector 2 disagree\n"
       "  not written: damaged (--keep-damaged writes it)\n"
       "\n"
       "1 file merged from 2 takes, 0 intact\n",
       {"{\"number\": 2, \"bytes\": 256, \"take\": 1, \"state\": \"good\", "
        "\"copies\": [\"good\", \"damaged\"], \"disagreeing\": [1]}",
        "\"disagreeing_takes\": [1], \"told_apart_from\": [], \"telling_sectors\": [], "
        "\"intact\": false"},
       {{"FOUR.cas", index_bytes(SIZE), {1, 2, 3, 4}}}},
  };
  for (const TakesCase& c : cases) {
    SCOPED_TRACE(c.NAME);
    TempDir dir;
    std::filesystem::create_directory(dir / "out");
    std::vector<std::string> names;
    std::vector<Signal> takes = c.TAKES();
    for (std::size_t i = 0; i < takes.size(); ++i) {
      names.push_back("take" + std::to_string(i + 1) + ".wav");
      write_file(dir / names.back(), encode_wav(takes[i], {.format = SampleFormat::kU8}));
    }
    auto run = [&](std::vector<std::string> ARGS) {
      ARGS.insert(ARGS.end(), names.begin(), names.end());
      return run_program(tapescan_exe(), ARGS, {.cwd = dir.path()});
    };
    RunResult r = run({"-o", "out"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::size_t merged = r.out.find("Merged from ");
    ASSERT_NE(merged, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(merged), c.MERGED);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));

    RunResult json = run({"--json"});
    EXPECT_EQ(json.status, 1);
    std::size_t at = json.out.find("\"merged\": [");
    for (const std::string& piece : c.JSON) {
      std::size_t found = json.out.find(piece, at);
      EXPECT_NE(found, std::string::npos) << piece << "\n" << json.out;
      if (found != std::string::npos) at = found + piece.size();
    }

    RunResult kept = run({"-o", "out", "--keep-damaged"});
    EXPECT_EQ(kept.status, 1);
    for (const Kept& k : c.KEPT) {
      auto cas = read_file(dir / "out" / k.NAME);
      ASSERT_EQ(cas.size(), 144 + SIZE) << k.NAME;
      for (unsigned n : k.EXACT) {
        std::size_t from = (n - 1) * SECTOR_SIZE, to = std::min(SIZE, from + SECTOR_SIZE);
        EXPECT_TRUE(std::equal(k.DATA.begin() + static_cast<std::ptrdiff_t>(from),
                               k.DATA.begin() + static_cast<std::ptrdiff_t>(to),
                               cas.begin() + static_cast<std::ptrdiff_t>(144 + from)))
            << k.NAME << " sector " << n;
      }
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
  append_le(head, crc, 2);

  std::vector<std::uint8_t> data = {START_BYTE, SYNC_BYTE,     DATA_BLOCK,
                                    BUFFERING,  NOT_PROTECTED, ANNOUNCED};
  for (const SectorBytes& s : S) {
    std::size_t from = data.size() == BLOCK_HEAD ? AT_SYNC : data.size();
    data.push_back(s.NUMBER);
    data.push_back(static_cast<std::uint8_t>(s.LENGTH));
    data.insert(data.end(), s.LENGTH, s.NUMBER);
    data.push_back(s.END_FLAG);
    append_le(data, BYTES_CRC(std::span(data).subspan(from)), 2);
  }
  TapeParser parser;
  SamplePos pos = 0;
  for (const auto* block : {&head, &data}) {
    parser.block_start({pos, 100, pos + 50});
    for (std::uint8_t b : *block) {
      if (!parser.byte(b, pos, pos + 1)) break;
      ++pos;
    }
    pos += 1000;
  }
  parser.finish();
  return parser.take_files().at(0);
}

std::vector<ViolationKind> KINDS(const TapeFile& F) {
  std::vector<ViolationKind> k;
  for (const Violation& v : F.violations())
    k.push_back(v.kind);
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
       {K::kSectorMissing, K::kLength}},
      {"no end flag on the last",
       [] {
         return PARSED(300, 2, {{1}, {2, 44}});
       },
       {K::kEndFlagMissing}},
      {"one sector announced, the length needs two",
       [] {
         return PARSED(300, 1, {{1, 256, END_FLAG_LAST}});
       },
       {K::kSectorCount, K::kSectorMissing, K::kLength}},
      {"sector numbered 0",
       [] {
         return PARSED(300, 2, {{0}, {2, 44, END_FLAG_LAST}});
       },
       {K::kSectorNumber, K::kSectorMissing}},
      {"sector numbered past the count",
       [] {
         return PARSED(300, 2, {{1}, {7, 44, END_FLAG_LAST}});
       },
       {K::kSectorNumber, K::kSectorMissing}},
      {"buffering byte not the layout's",
       [] {
         return PARSED(300, 2, {{1}, {2, 44, END_FLAG_LAST}}, 0x12);
       },
       {K::kDataHead}},
      {"a short sector first",
       [] {
         return PARSED(300, 2, {{1, 44}, {2, 256, END_FLAG_LAST}});
       },
       {K::kSectorLength, K::kSectorLength}},
      {"a byte in head more than the name needs",
       [] {
         return PARSED(300, 2, {{1}, {2, 44, END_FLAG_LAST}}, NON_BUFFERED, 1);
       },
       {K::kHeadLayout}},
  };
  for (const RuleCase& c : cases) {
    TapeFile f = c.FILE();
    EXPECT_EQ(KINDS(f), c.KINDS) << c.NAME;
    EXPECT_EQ(f.intact(), c.KINDS.empty()) << c.NAME;
  }
}

}  // namespace
