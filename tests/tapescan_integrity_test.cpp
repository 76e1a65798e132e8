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
constexpr std::size_t kSize = 1000;

// Built on first use and kept until the program ends: Piece holds plain pointers to this
// recording, so it has to outlive every list of pieces. The 1000 bytes make three sectors of 256
// and a last one of 232.
const Signal& four_sectors() {
  static const Signal kS = tape_recording("FOUR", index_bytes(kSize));
  return kS;
}

// The samples of sector NUMBER (not the last) of IN, from its number byte to
// the next sector's.
std::pair<std::size_t, std::size_t> sector_samples(const Signal& in, unsigned number) {
  // The scan finds the sector bounds, so IN must itself yield a file with a data block. Asking for
  // the last sector throws, as at(number + 1) has no entry for it.
  const TapeFile f = scanned_files(in).at(0);
  const TapeBlock& d = *f.data;
  auto at = [&](unsigned n) {
    // Sector numbers count from 1 and the list from 0. The sector's offset is an index into the
    // block's bytes, and byte_pos turns that into a sample.
    return static_cast<std::size_t>(d.byte_pos.at(d.sectors.at(n - 1).offset));
  };
  return {at(number), at(number + 1)};
}

// A sector of a recording of four sectors.
struct Piece {
  // Not owned: the recording must live until sectors_from has copied its samples.
  const Signal* from;
  unsigned sector;
};

// The recording with these sectors (each as recorded) where sectors 1..3
// of the first lay; its sector 4 follows.
Signal sectors_from(const std::vector<Piece>& order) {
  // The first piece's recording also gives the sample rate, everything before sector 1 and
  // everything from sector 4 on, so ORDER must not be empty.
  const Signal& first = *order.front().from;
  const auto& s = first.s;
  Signal out{{}, first.rate};
  // The bounds of the stretch being replaced: the start of sector 1 and the end of sector 3, which
  // is where sector 4 starts.
  std::size_t from = sector_samples(first, 1).first, to = sector_samples(first, 3).second;
  out.s.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(from));
  for (const Piece& p : order) {
    // Bounds are looked up in the piece's own recording, since the same sector may lie at other
    // samples there. Number byte, data, end flag and CRC move together, so the CRC stays good
    // wherever the piece lands.
    auto [a, b] = sector_samples(*p.from, p.sector);
    out.s.insert(out.s.end(), p.from->s.begin() + static_cast<std::ptrdiff_t>(a),
                 p.from->s.begin() + static_cast<std::ptrdiff_t>(b));
  }
  out.s.insert(out.s.end(), s.begin() + static_cast<std::ptrdiff_t>(to), s.end());
  return out;
}

// The recording with its sectors in this order (each as recorded).
Signal sectors_as(const std::vector<unsigned>& order) {
  std::vector<Piece> pieces;
  for (unsigned n : order)
    pieces.push_back({&four_sectors(), n});
  return sectors_from(pieces);
}

// Writes a position as the report's sector lines do, so that a whole line can be compared. 66150
// gives "1.500 s"; positions must count samples at 44100 a second.
std::string seconds(SamplePos p) {
  std::array<char, 32> b{};
  std::snprintf(b.data(), b.size(), "%.3f s", static_cast<double>(p) / 44100);
  return b.data();
}

struct MovedCase {
  const char* name;
  // The list may be shorter or longer than three: {1, 2} drops sector 3, {1, 2, 2, 3} pushes
  // sector 4 back by one.
  std::vector<unsigned> order;  // sectors 1..3 as they lie on tape; 4 follows
  // Sector lines (by index into the sectors read) and the notes they carry.
  std::vector<std::pair<std::size_t, std::string>> notes;
  std::vector<std::string> lines;  // further text the report must have
  std::string verdict;
  std::vector<std::string> json_kinds;
  // Checked both ways: false demands that even --keep-damaged leaves no file behind.
  bool kept;  // written with --keep-damaged
};

TEST(TapescanIntegrity, MovedSectorsAreNamedAndNotIntact) {
  // The swap keeps all 1000 bytes, so only the order is wrong and the file can still be written.
  // With sector 2 twice, reading stops after four sectors, 1, 2, 2, 3: that is 4 * 256 = 1024
  // bytes, sector 4 is never reached and sector 3 comes last without an end flag. With sector 3
  // gone, 256 + 256 + 232 = 744 bytes are left.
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
    Signal moved = sectors_as(c.order);
    // The same signal is scanned in this process to learn where each sector lies; the program's
    // report must then name those very places.
    std::vector<TapeFile> files = scanned_files(moved);
    ASSERT_EQ(files.size(), 1u) << c.name;
    const TapeBlock& d = *files[0].data;
    write_file(dir / "moved.wav", encode_wav(moved, {.format = SampleFormat::kU8}));
    // All cases share one directory and one file name. The FOUR.cas kept from the swapped case
    // would otherwise make the next case's check for no file fail.
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    RunResult r = run_program(tapescan_exe(), {"-o", "out", "moved.wav"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    // The index follows the order of reading, not the sector's number: in the swapped case index 1
    // is sector 3. Only full sectors carry notes here, which is why the line can say 256 bytes.
    for (auto [index, note] : c.notes) {
      const SectorInfo& s = d.sectors.at(index);
      std::string line = "    sector " + std::to_string(s.number) + " at " + seconds(s.pos) +
                         ": 256 bytes, CRC good, " + note + "\n";
      EXPECT_NE(r.out.find(line), std::string::npos) << c.name << ": " << line << r.out;
    }
    for (const std::string& line : c.lines)
      EXPECT_NE(r.out.find(line), std::string::npos) << c.name << ": " << line << r.out;
    EXPECT_NE(r.out.find(c.verdict), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with("1 file found, 0 intact, 1 block with errors\n")) << c.name;
    // Good CRCs are not enough: without --keep-damaged nothing may be written. This also shows
    // that a file found after the later run comes from that run.
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "FOUR.cas")) << c.name;

    RunResult json = run_program(tapescan_exe(), {"--json", "moved.wav"}, {.cwd = dir.path()});
    EXPECT_EQ(json.status, 1) << c.name;
    EXPECT_NE(json.out.find("\"intact\": false"), std::string::npos) << c.name;
    for (const std::string& kind : c.json_kinds) {
      // Matching on into the "sector" key ties the kind to a violation's entry, not to the same
      // word elsewhere in the report.
      EXPECT_NE(json.out.find("{\"kind\": \"" + kind + "\", \"sector\": "), std::string::npos)
          << c.name << ": " << kind << "\n"
          << json.out;
    }

    RunResult kept = run_program(tapescan_exe(), {"-o", "out", "--keep-damaged", "moved.wav"},
                                 {.cwd = dir.path()});
    EXPECT_EQ(kept.status, 1) << c.name;
    EXPECT_EQ(std::filesystem::exists(dir / "out" / "FOUR.cas"), c.kept) << c.name;
    if (c.kept) {
      // As read: the data of sectors 1, 3, 2, 4, one after the other.
      const auto cas = read_file(dir / "out" / "FOUR.cas");
      const auto data = index_bytes(kSize);
      // The data starts after 144 bytes, so the file has 1144. The size has to hold before the
      // comparisons below step through it, hence ASSERT.
      ASSERT_EQ(cas.size(), 144 + kSize) << c.name;
      auto written = cas.begin() + 144;
      // Sectors from 0 in the order they lay on tape. Each is compared with its place in the saved
      // data: the second one written is bytes 512 to 767, and the last runs from 768 to 999.
      for (std::ptrdiff_t sector : {0, 2, 1, 3}) {
        const auto from = data.begin() + 256 * sector;
        const auto to = sector == 3 ? data.end() : from + 256;
        EXPECT_TRUE(std::equal(from, to, written)) << c.name << ": sector " << sector + 1;
        written += to - from;
      }
    }
  }
}

// A click in SECTOR from its data byte 100 on: a glitch that breaks it.
Signal click_in(const Signal& in, unsigned sector) {
  // The input is left as it is and a new signal comes back, so calls can be nested to break
  // several sectors of one take.
  return clicked(in, {1, sector_byte(sector, 100), 2}, 40);
}

// Another version of the file under the same name and length.
const std::vector<std::uint8_t>& other_version() {
  // With name and length the same, only the data can tell this version from index_bytes; the
  // expected reports rely on all four sectors differing.
  static const auto kData = varied_bytes(kSize, 7);
  return kData;
}

// The file with ten bytes of sector 2 changed.
const Signal& sector_two_changed() {
  static const Signal kS = [] {
    auto data = index_bytes(kSize);
    // XOR with 0xFF changes each byte whatever it held. The changed data is then recorded afresh,
    // so sector 2 gets a CRC that fits it and reads as a good copy, not as a damaged one.
    for (std::size_t i = 0; i < 10; ++i)
      data[SECTOR_SIZE + 10 + i] ^= 0xFF;
    return tape_recording("FOUR", data);
  }();
  return kS;
}

// A file --keep-damaged writes: its data, and the sectors of it (from 1)
// that must be exact.
struct Kept {
  const char* name;
  std::vector<std::uint8_t> data;
  // Sectors left out are those no take read well; their bytes are not checked, though the file's
  // size still is.
  std::vector<unsigned> exact;
};

struct TakesCase {
  const char* name;
  // A function, so a case's signals are made only when its turn comes. Their order gives the take
  // numbers, the first being take 1.
  std::function<std::vector<Signal>()> takes;
  // Compared to the very end of the output, so an extra line after it fails too.
  std::string merged;             // the text report from "Merged from" on
  std::vector<std::string> json;  // pieces of the JSON report, in order
  std::vector<Kept> kept;
};

// Takes whose files cannot all be one: two versions of a program under one
// name and length, each damaged where the other is not, or two good copies
// of a sector that differ within one take. Never one file called intact.
TEST(TapescanIntegrity, TakesAtOddsAreNeverMergedIntact) {
  const std::vector<TakesCase> cases = {
      {"two versions, each damaged where the other is not",
       [] {
         // Take 1 ends up with a bad sector 2, take 2 with bad sectors 1, 3 and 4. Picking the
         // good copy of each sector would give four good CRCs and a file nobody saved; the report
         // must keep two files instead.
         Signal other = tape_recording("FOUR", other_version());
         Signal bits_in_three = bits_flipped(other, {1, sector_byte(3, 100), 3}, 2);
         // A burst of five bits' noise: more than the CRC puts back.
         Signal burst_in_two = noise_burst(four_sectors(), {1, sector_byte(2, 100), 2}, 120, 1);
         return std::vector{burst_in_two, click_in(click_in(bits_in_three, 1), 4)};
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
       {{"FOUR.cas", index_bytes(kSize), {1, 3, 4}}, {"FOUR-2.cas", other_version(), {2}}}},
      {"two versions, both read well",
       [] {
         // No sector is suspect here, so the verdict is "in doubt" and not "damaged". Neither
         // version may count as intact, since nothing says which one is wanted.
         return std::vector{four_sectors(), tape_recording("FOUR", other_version())};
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
       {{"FOUR.cas", index_bytes(kSize), {1, 2, 3, 4}},
        {"FOUR-2.cas", other_version(), {1, 2, 3, 4}}}},
      {"two good copies of sector 2 in one take",
       [] {
         // Take 1 holds sectors 1, 2, changed 2, 3 within the four it reads, so its sector 4 is
         // missing and comes from take 2. Take 2's own sector 2 is damaged and cannot settle which
         // copy is right. The conflict lies inside one take, so there is still one file, with the
         // copy read first.
         const Signal& four = four_sectors();
         return std::vector{
             sectors_from({{&four, 1}, {&four, 2}, {&sector_two_changed(), 2}, {&four, 3}}),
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
       {{"FOUR.cas", index_bytes(kSize), {1, 2, 3, 4}}}},
  };
  for (const TakesCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so files kept by one cannot be taken for another's.
    TempDir dir;
    std::filesystem::create_directory(dir / "out");
    std::vector<std::string> names;
    std::vector<Signal> takes = c.takes();
    for (std::size_t i = 0; i < takes.size(); ++i) {
      // The number in the name is the take's number in the report, as the files are passed in this
      // order.
      names.push_back("take" + std::to_string(i + 1) + ".wav");
      write_file(dir / names.back(), encode_wav(takes[i], {.format = SampleFormat::kU8}));
    }
    auto run = [&](std::vector<std::string> args) {
      // ARGS is a copy, so the options come first and every run gets the same takes after them.
      args.insert(args.end(), names.begin(), names.end());
      return run_program(tapescan_exe(), args, {.cwd = dir.path()});
    };
    RunResult r = run({"-o", "out"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::size_t merged = r.out.find("Merged from ");
    // Without this stop, substr would throw on a position that was not found.
    ASSERT_NE(merged, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(merged), c.merged);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));

    RunResult json = run({"--json"});
    EXPECT_EQ(json.status, 1);
    // Starts the search at the merged part, so that the reports on the single takes cannot supply
    // a piece. If that part is absent, every search below fails.
    std::size_t at = json.out.find("\"merged\": [");
    for (const std::string& piece : c.json) {
      std::size_t found = json.out.find(piece, at);
      EXPECT_NE(found, std::string::npos) << piece << "\n" << json.out;
      // Moving past each match enforces the order, which ties pieces to the first or the second
      // file. After a miss the place stays, so later pieces are still tried.
      if (found != std::string::npos) at = found + piece.size();
    }

    RunResult kept = run({"-o", "out", "--keep-damaged"});
    EXPECT_EQ(kept.status, 1);
    for (const Kept& k : c.kept) {
      auto cas = read_file(dir / "out" / k.name);
      ASSERT_EQ(cas.size(), 144 + kSize) << k.name;
      for (unsigned n : k.exact) {
        // Sector 4 would run from 768 to 1024; the file's end cuts it to 1000.
        std::size_t from = (n - 1) * SECTOR_SIZE, to = std::min(kSize, from + SECTOR_SIZE);
        EXPECT_TRUE(std::equal(k.data.begin() + static_cast<std::ptrdiff_t>(from),
                               k.data.begin() + static_cast<std::ptrdiff_t>(to),
                               cas.begin() + static_cast<std::ptrdiff_t>(144 + from)))
            << k.name << " sector " << n;
      }
    }
  }
}

// A data block as bytes, each sector's CRC made good: the parser is handed
// them as the decoder would.
struct SectorBytes {
  // Also the value of every data byte in the sector, as parsed() fills it.
  std::uint8_t number;
  // At most 256, since one byte holds it on tape.
  std::size_t length = 256;
  std::uint8_t end_flag = END_FLAG_MORE;
};

// EXTRA_HEAD bytes more in the head block than its name's length gives it,
// before its end flag, its bytes in head counting them.
TapeFile parsed(std::uint16_t length, std::uint8_t announced,
                const std::vector<SectorBytes>& sectors, std::uint8_t buffering = NON_BUFFERED,
                std::uint8_t extra_head = 0) {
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
  // The length goes low byte first: 300 is 0x012C, stored as 0x2C, 0x01.
  std::vector<std::uint8_t> after = {FILL_BYTE, 0x01, static_cast<std::uint8_t>(length),
                                     static_cast<std::uint8_t>(length >> 8), AUTOSTART};
  head.insert(head.end(), after.begin(), after.end());
  head.insert(head.end(), HEAD_FILL_BYTES + 1 + extra_head, 0);  // fill, version
  // The count grows with the extra bytes, so the end flag and CRC are still found where the block
  // says. Only the mismatch with the name's length is left to report.
  head[AT_BIHS] = static_cast<std::uint8_t>(head[AT_BIHS] + extra_head);
  head.push_back(END_FLAG_MORE);
  // Taken once the count and the end flag are in place, as it covers both; a later change to the
  // head would spoil it.
  std::uint16_t crc = BYTES_CRC(std::span(head).subspan(AT_SYNC));
  append_le(head, crc, 2);

  std::vector<std::uint8_t> data = {START_BYTE, SYNC_BYTE,     DATA_BLOCK,
                                    buffering,  NOT_PROTECTED, announced};
  for (const SectorBytes& s : sectors) {
    // The first sector's CRC also covers the block's head from the sync byte; later ones start at
    // their own number byte. After six head bytes and a full first sector (256 data bytes and 5
    // around them), the second starts at 267. This must be worked out before the number is
    // appended.
    std::size_t from = data.size() == BLOCK_HEAD ? AT_SYNC : data.size();
    data.push_back(s.number);
    // A full sector of 256 is stored as 0, the low byte of its length.
    data.push_back(static_cast<std::uint8_t>(s.length));
    data.insert(data.end(), s.length, s.number);
    data.push_back(s.end_flag);
    append_le(data, BYTES_CRC(std::span(data).subspan(from)), 2);
  }
  TapeParser parser;
  // Runs on through both blocks, one sample to a byte, so positions keep rising as on a real tape.
  SamplePos pos = 0;
  for (const auto* block : {&head, &data}) {
    parser.block_start({pos, 100, pos + 50});
    for (std::uint8_t b : *block) {
      // False means the parser takes no more of this block; what is left of it is dropped, as when
      // an end flag comes early.
      if (!parser.byte(b, pos, pos + 1)) break;
      ++pos;
    }
    pos += 1000;
  }
  // Has to come before the files are taken, so that the parser knows no more blocks follow.
  parser.finish();
  return parser.take_files().at(0);
}

// Keeps the order and the repeats, so a case must list its kinds in the order the file reports
// them.
std::vector<ViolationKind> kinds(const TapeFile& f) {
  std::vector<ViolationKind> k;
  for (const Violation& v : f.violations())
    k.push_back(v.kind);
  return k;
}

struct RuleCase {
  const char* name;
  std::function<TapeFile()> file;
  std::vector<ViolationKind> kinds;
};

TEST(TapescanIntegrity, EachRuleOfTheLayout) {
  using K = ViolationKind;
  // Each case bends one thing in a file of 300 bytes, which needs two sectors, 256 and 44. One
  // fault can break several rules: a sector numbered 0 also leaves sector 1 missing, yet the
  // length still adds up and is not reported.
  const std::vector<RuleCase> cases = {
      {"intact",
       [] {
         return parsed(300, 2, {{1}, {2, 44, END_FLAG_LAST}});
       },
       {}},
      {"end flag on the first of two",
       [] {
         return parsed(300, 2, {{1, 256, END_FLAG_LAST}});
       },
       {K::kSectorMissing, K::kLength}},
      {"no end flag on the last",
       [] {
         return parsed(300, 2, {{1}, {2, 44}});
       },
       {K::kEndFlagMissing}},
      {"one sector announced, the length needs two",
       [] {
         return parsed(300, 1, {{1, 256, END_FLAG_LAST}});
       },
       {K::kSectorCount, K::kSectorMissing, K::kLength}},
      {"sector numbered 0",
       [] {
         return parsed(300, 2, {{0}, {2, 44, END_FLAG_LAST}});
       },
       {K::kSectorNumber, K::kSectorMissing}},
      {"sector numbered past the count",
       [] {
         return parsed(300, 2, {{1}, {7, 44, END_FLAG_LAST}});
       },
       {K::kSectorNumber, K::kSectorMissing}},
      {"buffering byte not the layout's",
       [] {
         // The CRC is made over the odd byte too and fits it, so only the layout rule can catch
         // it.
         return parsed(300, 2, {{1}, {2, 44, END_FLAG_LAST}}, 0x12);
       },
       {K::kDataHead}},
      {"a short sector first",
       [] {
         // 44 + 256 is still 300, so the total is right, but both sectors have the wrong length
         // for their place: the same kind is expected twice.
         return parsed(300, 2, {{1, 44}, {2, 256, END_FLAG_LAST}});
       },
       {K::kSectorLength, K::kSectorLength}},
      {"a byte in head more than the name needs",
       [] {
         return parsed(300, 2, {{1}, {2, 44, END_FLAG_LAST}}, NON_BUFFERED, 1);
       },
       {K::kHeadLayout}},
  };
  for (const RuleCase& c : cases) {
    TapeFile f = c.file();
    EXPECT_EQ(kinds(f), c.kinds) << c.name;
    // Ties the two answers together: a file is intact exactly when no violation is expected.
    EXPECT_EQ(f.intact(), c.kinds.empty()) << c.name;
  }
}

}  // namespace
