// What tapescan recovers from damaged recordings, run as a user runs it: a
// converter recording damaged the way tapes are (a click, a weak bit, a
// burst of bad bits), one take or several, and the CAS file written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "format/cas_header.h"
#include "format/crc.h"
#include "format/tape_layout.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_damage.h"
#include "tests/support/wav_signal.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

constexpr std::size_t SIZE = 1000;  // four sectors, the last of 232 bytes

const std::vector<std::uint8_t>& DATA() {
  static const auto data = varied_bytes(SIZE, 3);
  return data;
}

const Signal& CLEAN() {
  static const Signal s = tape_recording("SAVED", DATA());
  return s;
}

// A click inside SECTOR: 40 samples (a bit and a half) held high, from data
// byte 100 on.
Signal CLICK_IN(unsigned SECTOR, const Signal& IN = CLEAN()) {
  return clicked(IN, {1, sector_byte(SECTOR, 100), 2}, 40);
}

// A burst of noise inside SECTOR, 120 samples (five bits) from data byte 100
// on: more than the CRC can put back.
Signal BURST_IN(unsigned SECTOR) {
  return noise_burst(CLEAN(), {1, sector_byte(SECTOR, 100), 2}, 120, 1);
}

// COUNT bits of data byte 60 of SECTOR on read only just wrongly.
Signal WEAK_IN(unsigned SECTOR, std::size_t COUNT) {
  return bits_flipped(CLEAN(), {1, sector_byte(SECTOR, 60), 1}, COUNT, true);
}

std::vector<std::uint8_t> AS_16_BIT(const Signal& S) {
  return encode_wav(S, {});
}

using Takes = std::vector<std::vector<std::uint8_t>>;  // WAV files

// Glitches inside SECTOR, one at each of these data bytes.
Signal GLITCHES_IN(unsigned SECTOR, const std::vector<std::size_t>& BYTES,
                   Signal (*GLITCH)(const Signal&, BitPlace)) {
  Signal s = CLEAN();
  for (std::size_t byte : BYTES)
    s = GLITCH(s, {1, sector_byte(SECTOR, byte), 2});
  return s;
}

Signal CLICK_AT(const Signal& IN, BitPlace AT) {
  return clicked(IN, AT, 40);
}

Signal BURST_AT(const Signal& IN, BitPlace AT) {
  return noise_burst(IN, AT, 120, static_cast<unsigned>(AT.byte));
}

// The recording with a block after it that is neither head nor data: its
// own head block again, up to its data block, with the block kind's first
// bit read wrongly.
Signal WITH_STRAY_BLOCK() {
  static const TapeFile clean = scanned_files(CLEAN()).at(0);
  Signal stray = bits_flipped(CLEAN(), {0, AT_KIND, 0});
  stray.s.resize(static_cast<std::size_t>(clean.data->start.lead_start));
  return joined(CLEAN(), 0.5, stray);
}

// The head block with one byte more than its name's length gives it (a
// fill byte before the end flag), its CRC good.
Signal BYTES_IN_HEAD_TOO_MANY() {
  static const TapeFile clean = scanned_files(CLEAN()).at(0);
  std::vector<std::uint8_t> head = clean.head->bytes;
  head.resize(head.size() - 2);  // the CRC
  head.insert(head.end() - 1, 0);
  ++head[AT_BIHS];
  append_le(head, BYTES_CRC(std::span(head).subspan(AT_SYNC)), 2);
  return bytes_rewritten(CLEAN(), {0, AT_BIHS, 0}, clean.head->bytes.size() - AT_BIHS,
                         std::vector<std::uint8_t>(head.begin() + AT_BIHS, head.end()));
}

// Each damaged where the others are not.
Takes THREE_TAKES() {
  return {AS_16_BIT(CLICK_IN(1)), AS_16_BIT(CLICK_IN(4)), AS_16_BIT(CLICK_IN(3, CLICK_IN(2)))};
}

// The file written: none, exact, or at its full length with some sectors
// (counted from 1) exact and the others not checked.
enum class Written { NOTHING, EXACT, FULL_LENGTH };

// What a damaged sector written holds: its data bytes exact up to EXACT_TO
// and from EXACT_FROM, zeros from ZERO_FROM to ZERO_TO.
struct SectorHolds {
  unsigned SECTOR = 0;
  std::size_t EXACT_TO = 0, ZERO_FROM = 0, ZERO_TO = 0, EXACT_FROM = SECTOR_SIZE;
};

struct Case {
  const char* NAME;
  std::function<Takes()> TAKES;
  std::vector<std::string> OPTIONS;
  int STATUS;
  std::vector<std::string> SHOWN;  // pieces of the report, in order
  Written WRITTEN;
  std::vector<unsigned> EXACT_SECTORS = {};
  std::optional<SectorHolds> HOLDS = {};
  bool FROM_A_PIPE = false;  // the one recording on standard input, read as it comes
};

const std::vector<Case>& CASES() {
  static const std::vector<Case> cases = {
      {"ClickInSectorOne",
       [] { return Takes{AS_16_BIT(CLICK_IN(1))}; },
       {"--keep-damaged"},
       1,
       {"    sector 1 at ", ": 256 bytes, CRC BAD, glitch at ", "    sector 2 at ",
        ": 256 bytes, CRC good\n", "  damaged: suspect sector 1\n", "  written to SAVED.cas\n"},
       Written::FULL_LENGTH,
       {2, 3, 4}},
      {"ClickInAMiddleSector",
       [] { return Takes{AS_16_BIT(CLICK_IN(2))}; },
       {"--keep-damaged"},
       1,
       {"    4 sectors announced, 4 found, first bad sector 2 at ", ", glitch at ",
        "  damaged: suspect sector 2\n"},
       Written::FULL_LENGTH,
       {1, 3, 4}},
      {"ClickInTheLastSector",
       [] { return Takes{AS_16_BIT(CLICK_IN(4))}; },
       {"--keep-damaged"},
       1,
       {"    sector 3 at ", ": 256 bytes, CRC good\n", "    sector 4 at ", ", glitch at ",
        "  damaged: suspect sector 4\n"},
       Written::FULL_LENGTH,
       {1, 2, 3}},
      // The bytes between two glitches lie nowhere known: zeros.
      {"TwoClicksInOneSector",
       [] {
         return Takes{AS_16_BIT(GLITCHES_IN(2, {10, 240}, CLICK_AT))};
       },
       {"--keep-damaged"},
       1,
       {"    sector 2 at ", ": 256 bytes, CRC BAD, glitch at ", "    sector 3 at ",
        ": 256 bytes, CRC good\n", "  damaged: suspect sector 2\n", "  written to SAVED.cas\n"},
       Written::FULL_LENGTH,
       {1, 3, 4},
       SectorHolds{2, 10, 12, 238, 242}},
      {"TwoNoiseBurstsInOneSector",
       [] {
         return Takes{AS_16_BIT(GLITCHES_IN(2, {10, 240}, BURST_AT))};
       },
       {"--keep-damaged"},
       1,
       {"    sector 2 at ", ": 256 bytes, CRC BAD, glitch at ", "    sector 3 at ",
        ": 256 bytes, CRC good\n", "  damaged: suspect sector 2\n", "  written to SAVED.cas\n"},
       Written::FULL_LENGTH,
       {1, 3, 4},
       SectorHolds{2, 10, 12, 238, 242}},
      {"ThreeClicksInOneSector",
       [] {
         return Takes{AS_16_BIT(GLITCHES_IN(1, {20, 120, 200}, CLICK_AT))};
       },
       {"--keep-damaged"},
       1,
       {"    sector 1 at ", ": 256 bytes, CRC BAD, glitch at ", "    sector 2 at ",
        ": 256 bytes, CRC good\n", "  damaged: suspect sector 1\n"},
       Written::FULL_LENGTH,
       {2, 3, 4},
       SectorHolds{1, 20, 22, 198, 202}},
      // No period is amiss: only the sector's CRC shows that a bit went
      // missing or came in, and the sectors after it are found again.
      {"PulseMissingInSectorOne",
       [] {
         return Takes{AS_16_BIT(half_cut(CLEAN(), {1, sector_byte(1, 100), 3}))};
       },
       {"--keep-damaged"},
       1,
       {"    4 sectors announced, 4 found, first bad sector 1 at ", "    sector 1 at ",
        ": 256 bytes, CRC BAD\n", "    sector 2 at ", ": 256 bytes, CRC good\n", "    sector 4 at ",
        ": 232 bytes, CRC good\n", "  damaged: suspect sector 1\n"},
       Written::FULL_LENGTH,
       {2, 3, 4},
       SectorHolds{1, 100, 0, 0, SECTOR_SIZE}},
      {"PulseMissingInSectorThree",
       [] {
         return Takes{AS_16_BIT(half_cut(CLEAN(), {1, sector_byte(3, 7), 6}))};
       },
       {"--keep-damaged"},
       1,
       {"    sector 3 at ", ": 256 bytes, CRC BAD\n", "    sector 4 at ", ": 232 bytes, CRC good\n",
        "  damaged: suspect sector 3\n"},
       Written::FULL_LENGTH,
       {1, 2, 4}},
      {"PulseMissingInTwoSectors",
       [] {
         return Takes{AS_16_BIT(
             half_cut(half_cut(CLEAN(), {1, sector_byte(2, 100), 3}), {1, sector_byte(1, 50), 0}))};
       },
       {"--keep-damaged"},
       1,
       {"    sector 1 at ", ": 256 bytes, CRC BAD\n", "    sector 2 at ", ": 256 bytes, CRC BAD\n",
        "    sector 3 at ", ": 256 bytes, CRC good\n", "  damaged: suspect sectors 1, 2\n"},
       Written::FULL_LENGTH,
       {3, 4}},
      {"PulseRepeatedInSectorTwo",
       [] {
         return Takes{AS_16_BIT(pulse_repeated(CLEAN(), {1, sector_byte(2, 100), 3}))};
       },
       {"--keep-damaged"},
       1,
       {"    sector 2 at ", ": 256 bytes, CRC BAD\n", "    sector 3 at ", ": 256 bytes, CRC good\n",
        "  damaged: suspect sector 2\n"},
       Written::FULL_LENGTH,
       {1, 3, 4},
       SectorHolds{2, 100, 0, 0, SECTOR_SIZE}},
      // The name's second letter: nothing before it says what the head holds.
      {"ClickInTheHeadBlock",
       [] {
         return Takes{AS_16_BIT(clicked(CLEAN(), {0, AT_NAME_LENGTH + 2, 0}, 40))};
       },
       {"--keep-damaged"},
       1,
       {"  head block at 1.000 s: ", "    cut short by a glitch at ", "  incomplete",
        "  not written: incomplete\n"},
       Written::NOTHING},
      // The sector count: sector 1, whose CRC covers the head, confirms the
      // layout's.
      {"ClickInTheDataBlockHead",
       [] {
         return Takes{AS_16_BIT(clicked(CLEAN(), {1, AT_SECTORS, 0}, 40))};
       },
       {},
       0,
       {"    glitch in the data block head at ", "    sector 1 at ", ": 256 bytes, CRC good\n",
        "  intact\n"},
       Written::EXACT},
      // Every file intact, yet a block could not be read.
      {"IntactFileAndAnUnreadableBlock",
       [] { return Takes{AS_16_BIT(WITH_STRAY_BLOCK())}; },
       {},
       1,
       {"  intact\n", "  written to SAVED.cas\n", "Unreadable block at ",
        "1 file found, 1 intact, 1 block with errors\n"},
       Written::EXACT},
      {"IntactFileAndAnUnreadableBlockFromAPipe",
       [] { return Takes{AS_16_BIT(WITH_STRAY_BLOCK())}; },
       {},
       1,
       {"  intact\n", "  written to SAVED.cas\n", "Unreadable block at ", "Input ended after ",
        "1 file found, 1 intact, 1 block with errors\n"},
       Written::EXACT,
       {},
       {},
       true},
      {"BytesInHeadNotTheNameLength",
       [] { return Takes{AS_16_BIT(BYTES_IN_HEAD_TOO_MANY())}; },
       {},
       1,
       {"    CRC good, bytes in head do not match the name length\n", "  damaged\n",
        "  not written: damaged (--keep-damaged writes it)\n",
        "1 file found, 0 intact, 1 block with errors\n"},
       Written::NOTHING},
      {"BytesInHeadNotTheNameLengthKept",
       [] { return Takes{AS_16_BIT(BYTES_IN_HEAD_TOO_MANY())}; },
       {"--keep-damaged"},
       1,
       {"    CRC good, bytes in head do not match the name length\n", "  damaged\n",
        "  written to SAVED.cas\n"},
       Written::EXACT},
      {"WeakBitRepaired",
       [] { return Takes{AS_16_BIT(WEAK_IN(3, 1))}; },
       {},
       0,
       {"    sector 3 at ", ": 256 bytes, CRC good, repaired (1 bit at ", "  intact after repair\n",
        "1 file found, 1 intact (1 after repair), 0 blocks with errors\n"},
       Written::EXACT},
      {"WeakBitNotRepairedWhenTold",
       [] { return Takes{AS_16_BIT(WEAK_IN(3, 1))}; },
       {"--no-repair"},
       1,
       {"    sector 3 at ", ": 256 bytes, CRC BAD\n", "  damaged: suspect sector 3\n",
        "  not written: damaged (--keep-damaged writes it)\n"},
       Written::NOTHING},
      {"BurstOfTenBadBitsNotRepaired",
       [] { return Takes{AS_16_BIT(WEAK_IN(2, 10))}; },
       {},
       1,
       {"    sector 2 at ", ": 256 bytes, CRC BAD\n", "  damaged: suspect sector 2\n"},
       Written::NOTHING},
      {"TwoTakesDamagedInDifferentSectors",
       [] {
         return Takes{AS_16_BIT(CLICK_IN(2)), AS_16_BIT(resampled(CLICK_IN(3), 48000))};
       },
       {},
       0,
       {"Take 1, take1.wav: 44100 Hz, 16-bit PCM", "Take 2, take2.wav: 48000 Hz, 16-bit PCM",
        "Merged from 2 takes\n", "    sector 2: take 2 (take 1 damaged)\n",
        "    sector 3: take 1 (take 2 damaged)\n", "  intact\n", "  written to SAVED.cas\n",
        "1 file merged from 2 takes, 1 intact\n"},
       Written::EXACT},
      {"ThreeTakes",
       [] { return THREE_TAKES(); },
       {},
       0,
       {"Merged from 3 takes\n", "    sector 1: take 2 (take 1 damaged)\n", "  intact\n",
        "1 file merged from 3 takes, 1 intact\n"},
       Written::EXACT},
      {"ThreeTakesInReverseOrder",
       [] {
         auto takes = THREE_TAKES();
         std::reverse(takes.begin(), takes.end());
         return takes;
       },
       {},
       0,
       {"Merged from 3 takes\n", "    sector 2: take 2 (take 1 damaged)\n", "  intact\n",
        "1 file merged from 3 takes, 1 intact\n"},
       Written::EXACT},
      {"TwoTakesDamagedInTheSameSector",
       [] {
         return Takes{AS_16_BIT(BURST_IN(3)), AS_16_BIT(BURST_IN(3))};
       },
       {},
       1,
       {"    sector 3: take 1 damaged (take 2 damaged)\n", "  damaged: suspect sector 3\n",
        "  not written: damaged (--keep-damaged writes it)\n",
        "1 file merged from 2 takes, 0 intact\n"},
       Written::NOTHING},
      {"TwoTakesDamagedInTheSameSectorKept",
       [] {
         return Takes{AS_16_BIT(BURST_IN(3)), AS_16_BIT(BURST_IN(3))};
       },
       {"--keep-damaged", "--json"},
       1,
       {"{\"takes\": [{\"recording\": \"take1.wav\"", "{\"recording\": \"take2.wav\"",
        "], \"merged\": [{\"name\": \"SAVED\", \"type\": 1, \"length\": 1000",
        "\"found_in_takes\": [1, 2], \"head\": {\"take\": 1, \"state\": \"good\"",
        "{\"number\": 3, \"bytes\": 256, \"take\": 1, \"state\": \"damaged\", "
        "\"copies\": [\"damaged\", \"damaged\"], \"disagreeing\": []}",
        "\"intact\": false, \"repaired\": false, \"written\": \"SAVED.cas\"}], "
        "\"files_merged\": 1, \"files_intact\": 0, \"files_repaired\": 0, "
        "\"merged_as\": \"takes\"}\n"},
       Written::FULL_LENGTH,
       {1, 2, 4}},
  };
  return cases;
}

class Recovery : public testing::TestWithParam<std::size_t> {};

TEST_P(Recovery, WhatTheTapeStillHoldsIsRecovered) {
  const Case& c = CASES()[GetParam()];
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  std::vector<std::string> args = {"-o", "out"};
  args.insert(args.end(), c.OPTIONS.begin(), c.OPTIONS.end());
  auto takes = c.TAKES();
  RunOptions run{.cwd = dir.path()};
  if (c.FROM_A_PIPE) {
    args.push_back("-");
    run.stdin_text = std::string(takes.at(0).begin(), takes.at(0).end());
  }
  for (std::size_t i = 0; i < takes.size() && !c.FROM_A_PIPE; ++i) {
    std::string name = takes.size() == 1 ? "tape.wav" : "take" + std::to_string(i + 1) + ".wav";
    write_file(dir / name, takes[i]);
    args.push_back(name);
  }
  RunResult r = run_program(tapescan_exe(), args, run);
  EXPECT_EQ(r.status, c.STATUS) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  std::size_t at = 0;
  for (const std::string& piece : c.SHOWN) {
    std::size_t found = r.out.find(piece, at);
    EXPECT_NE(found, std::string::npos) << "\"" << piece << "\" after " << at << " in\n" << r.out;
    if (found != std::string::npos) at = found + piece.size();
  }
  auto cas = read_file(dir / "out" / "SAVED.cas");
  if (c.WRITTEN == Written::NOTHING) {
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "SAVED.cas"));
    return;
  }
  ASSERT_EQ(cas.size(), CAS_HEADER_SIZE + SIZE);
  const auto& data = DATA();
  auto sector_exact = [&](unsigned N) {
    std::size_t from = (N - 1) * SECTOR_SIZE, to = std::min<std::size_t>(SIZE, from + SECTOR_SIZE);
    return std::equal(data.begin() + static_cast<std::ptrdiff_t>(from),
                      data.begin() + static_cast<std::ptrdiff_t>(to),
                      cas.begin() + static_cast<std::ptrdiff_t>(CAS_HEADER_SIZE + from));
  };
  if (c.WRITTEN == Written::EXACT) {
    for (unsigned n = 1; n <= SECTORS_FOR(SIZE); ++n)
      EXPECT_TRUE(sector_exact(n)) << "sector " << n;
  }
  for (unsigned n : c.EXACT_SECTORS)
    EXPECT_TRUE(sector_exact(n)) << "sector " << n;
  if (c.HOLDS) {
    // Each byte out of place, as one line: E exact wanted, 0 zero wanted.
    const SectorHolds& h = *c.HOLDS;
    std::size_t from = (h.SECTOR - 1) * SECTOR_SIZE;
    std::size_t end = std::min<std::size_t>(SIZE, from + SECTOR_SIZE) - from;
    std::string wrong;
    for (std::size_t i = 0; i < end; ++i) {
      std::uint8_t got = cas[CAS_HEADER_SIZE + from + i];
      if ((i < h.EXACT_TO || i >= h.EXACT_FROM) && got != data[from + i]) {
        wrong.append(" E").append(std::to_string(i));
      } else if (i >= h.ZERO_FROM && i < h.ZERO_TO && got != 0) {
        wrong.append(" 0").append(std::to_string(i));
      }
    }
    EXPECT_EQ(wrong, "") << "sector " << h.SECTOR;
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, Recovery, testing::Range<std::size_t>(0, CASES().size()),
                         [](const testing::TestParamInfo<std::size_t>& I) {
                           return std::string(CASES()[I.param].NAME);
                         });

}  // namespace

namespace {

// A capture trimmed tightly, 0 to 8 samples after the last bit: the last
// sector must not be lost to the end of the recording falling inside the
// filters' last piece. The report, the lines that count the samples aside,
// and the file written are the whole recording's.
TEST(TapescanRecovery, ATightlyTrimmedCaptureReadsAsTheWholeOne) {
  struct Capture {
    const char* NAME;
    double RATE;
    WavLayout LAYOUT;
    bool PIPE = false;  // on standard input, read as it comes
  };
  const std::vector<Capture> captures = {
      {"16-bit", SAMPLE_RATE, {}},
      {"16-bit, from a pipe", SAMPLE_RATE, {}, true},
      {"8-bit", SAMPLE_RATE, {.format = SampleFormat::kU8}},
      {"48 kHz float", 48000, {.format = SampleFormat::kF32}},
      {"22,050 Hz", 22050, {}},
  };
  const TapeFile clean = scanned_files(CLEAN()).at(0);
  const std::size_t last = bit_end(CLEAN(), {1, clean.data->bytes.size() - 1, 7});
  for (const Capture& c : captures) {
    const Signal whole = c.RATE == SAMPLE_RATE ? CLEAN() : resampled(CLEAN(), c.RATE);
    const auto run = [&](const Signal& S) {
      TempDir dir;
      std::filesystem::create_directory(dir / "out");
      std::vector<std::uint8_t> wav = encode_wav(S, c.LAYOUT);
      write_file(dir / "tape.wav", wav);
      RunResult r =
          c.PIPE
              ? run_program(tapescan_exe(), {"-o", "out", "-"},
                            {.stdin_text = std::string(wav.begin(), wav.end()), .cwd = dir.path()})
              : run_program(tapescan_exe(), {"-o", "out", "tape.wav"}, {.cwd = dir.path()});
      // The lines that count the samples left out.
      std::string report = r.out.substr(std::min(r.out.size(), r.out.find('\n')));
      if (std::size_t at = report.find("\nInput ended after "); at != std::string::npos)
        report.erase(at + 1, report.find('\n', at + 1) - at);
      return std::tuple{r.status, report, read_file(dir / "out" / "SAVED.cas")};
    };
    const auto expected = run(whole);
    ASSERT_EQ(std::get<0>(expected), 0) << c.NAME << std::get<1>(expected);
    const auto end =
        static_cast<std::size_t>(std::ceil(static_cast<double>(last) * c.RATE / SAMPLE_RATE));
    for (std::size_t extra = 0; extra <= 8; ++extra) {
      Signal cut = whole;
      cut.s.resize(end + extra);
      EXPECT_EQ(run(cut), expected) << c.NAME << ", " << extra << " samples after the last bit";
    }
  }
}

}  // namespace

namespace {

// Hiss in the silences between blocks, from below the level the decoder
// hears (a few steps of 16 bits) to nearly the signal's: no lead-in is heard
// in it, so no unreadable block. Also through a line's band, and in a narrow
// band around the lead-in's own frequency, where noise comes nearest to a
// run of lead pulses.
TEST(TapescanRecovery, NoiseInTheSilencesIsNoBlock) {
  const Signal tape = joined(scaled(CLEAN(), 0.5f), 1.0, scaled(CLEAN(), 0.5f));
  struct Hiss {
    const char* NAME;
    double RMS;                // of full scale, before any band-pass
    double LOW = 0, HIGH = 0;  // a band-pass, where HIGH is set
  };
  const std::vector<Hiss> hiss = {
      {"-90 dBFS", 3e-5},
      {"-80 dBFS", 1e-4},
      {"-70 dBFS", 3e-4},
      {"-40 dBFS", 1e-2},
      {"-10 dBFS", 0.3},
      {"-80 dBFS, 300-5,000 Hz", 1e-4, 300, 5000},
      {"-10 dBFS, 300-5,000 Hz", 0.3, 300, 5000},
      {"-70 dBFS, 2,300-2,600 Hz", 3e-4, 2300, 2600},
      {"-20 dBFS, 2,300-2,600 Hz", 0.1, 2300, 2600},
      {"-10 dBFS, 2,300-2,600 Hz", 0.3, 2300, 2600},
  };
  for (const Hiss& h : hiss) {
    Signal noise{std::vector<float>(tape.s.size()), tape.rate};
    std::mt19937 random(7);
    std::normal_distribution<float> gauss(0, static_cast<float>(h.RMS));
    for (float& x : noise.s)
      x = gauss(random);
    if (h.HIGH > 0) noise = band_passed(noise, h.LOW, h.HIGH);
    Signal noisy = tape;
    for (std::size_t i = 0; i < noisy.s.size(); ++i)
      if (noisy.s[i] == 0) noisy.s[i] = noise.s[i];
    TempDir dir;
    write_file(dir / "tape.wav", encode_wav(noisy));
    RunResult r = run_program(tapescan_exe(), {"tape.wav"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << h.NAME << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with("\n2 files found, 2 intact, 0 blocks with errors\n"))
        << h.NAME << "\n"
        << r.out;
  }
}

}  // namespace

namespace {

// Three pulses of data byte 60 of sector 2 stretched or squeezed toward the
// 1/0 threshold, each still on its own side: the sector reads good, but a
// second capture is worth aiming at it. The report says so on the sector's
// line, in the file's verdict and in the list before the totals, in text
// and JSON alike; the other sectors, read with margin to spare, say nothing
// of it.
TEST(TapescanRecovery, ASectorReadNearItsMarginIsListedAsWeak) {
  const std::size_t byte = sector_byte(2, 60);
  const std::uint8_t value = DATA()[256 + 60];
  std::vector<PulseChange> near;
  for (unsigned bit : {1u, 3u, 5u})
    near.push_back({{1, byte, bit}, ((value >> bit) & 1) != 0 ? 18u : 20u});
  TempDir dir;
  write_file(dir / "clean.wav", AS_16_BIT(CLEAN()));
  write_file(dir / "tape.wav", AS_16_BIT(reshaped(CLEAN(), near)));
  RunResult text = run_program(tapescan_exe(), {"tape.wav"}, {.cwd = dir.path()});
  EXPECT_EQ(text.status, 0) << text.err;
  const std::string sectors =
      "    sector 1 at 7.920 s: 256 bytes, CRC good\n"
      // The three, and the bit before one of them, weighed with it.
      "    sector 2 at 8.821 s: 256 bytes, CRC good, weak (4 bits near the threshold, "
      "weakest margin 0.11)\n"
      "    sector 3 at 9.722 s: 256 bytes, CRC good\n"
      "    sector 4 at 10.623 s: 232 bytes, CRC good\n"
      "  intact, 1 weak sector\n"
      "\n"
      "Read good but weak, worth capturing again:\n"
      "  file 1, sector 2 at 8.821 s, weakest margin 0.11\n"
      "1 file found, 1 intact, 0 blocks with errors\n";
  EXPECT_TRUE(text.out.ends_with(sectors)) << text.out;
  EXPECT_NE(text.out.find("    CRC good\n  data block"), std::string::npos) << text.out;

  RunResult json = run_program(tapescan_exe(), {"--json", "tape.wav"}, {.cwd = dir.path()});
  EXPECT_EQ(json.status, 0) << json.err;
  for (const char* part :
       {"\"head\": {\"position\": 1.000091, ", "\"crc_ok\": true, \"weakest_margin\": 0.958, "
        "\"weak_bits\": 0, \"layout_ok\"",
        "{\"number\": 2, \"position\": 8.820998, \"bytes\": 256, \"complete\": true, "
        "\"crc_ok\": true, \"weakest_margin\": 0.117, \"weak_bits\": 4, ",
        "\"suspect_sectors\": [], \"weak_sectors\": [2]}], ",
        "\"blocks_with_errors\": 0, \"weak_sectors\": [{\"file\": 1, \"sector\": 2, "
        "\"position\": 8.820998, \"weakest_margin\": 0.117}]}\n"})
    EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;
  // Every sector has both, the sound ones no weak bit.
  std::size_t margins = 0, none_weak = 0;
  for (std::size_t at = json.out.find("\"weakest_margin\": 0.9"); at != std::string::npos;
       at = json.out.find("\"weakest_margin\": 0.9", at + 1)) {
    ++margins;
    none_weak += json.out.compare(at + 23, 17, ", \"weak_bits\": 0,") == 0;
  }
  EXPECT_EQ(margins, 4u) << json.out;  // the head block's sector and sectors 1, 3 and 4
  EXPECT_EQ(none_weak, 4u) << json.out;

  // Unstretched, the same tape has no weak sector to tell of.
  RunResult clean = run_program(tapescan_exe(), {"clean.wav"}, {.cwd = dir.path()});
  EXPECT_EQ(clean.out.find("weak"), std::string::npos) << clean.out;
  EXPECT_TRUE(clean.out.ends_with("  intact\n\n1 file found, 1 intact, 0 blocks with errors\n"))
      << clean.out;
}

}  // namespace
