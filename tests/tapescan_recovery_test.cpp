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

constexpr std::size_t kSize = 1000;  // four sectors, the last of 232 bytes

const std::vector<std::uint8_t>& saved_data() {
  static const auto kData = varied_bytes(kSize, 3);
  return kData;
}

const Signal& clean_signal() {
  static const Signal kS = tape_recording("SAVED", saved_data());
  return kS;
}

// A click inside SECTOR: 40 samples (a bit and a half) held high, from data
// byte 100 on.
Signal click_in(unsigned sector, const Signal& in = clean_signal()) {
  return clicked(in, {1, sector_byte(sector, 100), 2}, 40);
}

// A burst of noise inside SECTOR, 120 samples (five bits) from data byte 100
// on: more than the CRC can put back.
Signal burst_in(unsigned sector) {
  return noise_burst(clean_signal(), {1, sector_byte(sector, 100), 2}, 120, 1);
}

// COUNT bits of data byte 60 of SECTOR on read only just wrongly.
Signal weak_in(unsigned sector, std::size_t count) {
  return bits_flipped(clean_signal(), {1, sector_byte(sector, 60), 1}, count, true);
}

std::vector<std::uint8_t> as_16_bit(const Signal& s) {
  return encode_wav(s, {});
}

using Takes = std::vector<std::vector<std::uint8_t>>;  // WAV files

// Glitches inside SECTOR, one at each of these data bytes.
Signal glitches_in(unsigned sector, const std::vector<std::size_t>& bytes,
                   Signal (*glitch)(const Signal&, BitPlace)) {
  Signal s = clean_signal();
  for (std::size_t byte : bytes)
    s = glitch(s, {1, sector_byte(sector, byte), 2});
  return s;
}

Signal click_at(const Signal& in, BitPlace at) {
  return clicked(in, at, 40);
}

Signal burst_at(const Signal& in, BitPlace at) {
  return noise_burst(in, at, 120, static_cast<unsigned>(at.byte));
}

// The recording with a block after it that is neither head nor data: its
// own head block again, up to its data block, with the block kind's first
// bit read wrongly.
Signal with_stray_block() {
  static const TapeFile kClean = scanned_files(clean_signal()).at(0);
  Signal stray = bits_flipped(clean_signal(), {0, AT_KIND, 0});
  stray.s.resize(static_cast<std::size_t>(kClean.data->start.lead_start));
  return joined(clean_signal(), 0.5, stray);
}

// The head block with one byte more than its name's length gives it (a
// fill byte before the end flag), its CRC good.
Signal bytes_in_head_too_many() {
  static const TapeFile kClean = scanned_files(clean_signal()).at(0);
  std::vector<std::uint8_t> head = kClean.head->bytes;
  head.resize(head.size() - 2);  // the CRC
  head.insert(head.end() - 1, 0);
  ++head[AT_BIHS];
  append_le(head, BYTES_CRC(std::span(head).subspan(AT_SYNC)), 2);
  return bytes_rewritten(clean_signal(), {0, AT_BIHS, 0}, kClean.head->bytes.size() - AT_BIHS,
                         std::vector<std::uint8_t>(head.begin() + AT_BIHS, head.end()));
}

// Each damaged where the others are not.
Takes three_takes() {
  return {as_16_bit(click_in(1)), as_16_bit(click_in(4)), as_16_bit(click_in(3, click_in(2)))};
}

// The file written: none, exact, or at its full length with some sectors
// (counted from 1) exact and the others not checked.
enum class Written { kNothing, kExact, kFullLength };

// What a damaged sector written holds: its data bytes exact up to EXACT_TO
// and from EXACT_FROM, zeros from ZERO_FROM to ZERO_TO.
struct SectorHolds {
  unsigned sector = 0;
  std::size_t exact_to = 0, zero_from = 0, zero_to = 0, exact_from = SECTOR_SIZE;
};

struct Case {
  const char* name;
  std::function<Takes()> takes;
  std::vector<std::string> options;
  int status;
  std::vector<std::string> shown;  // pieces of the report, in order
  Written written;
  std::vector<unsigned> exact_sectors = {};
  std::optional<SectorHolds> holds = {};
  bool from_a_pipe = false;  // the one recording on standard input, read as it comes
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"ClickInSectorOne",
       [] { return Takes{as_16_bit(click_in(1))}; },
       {"--keep-damaged"},
       1,
       {"    sector 1 at ", ": 256 bytes, CRC BAD, glitch at ", "    sector 2 at ",
        ": 256 bytes, CRC good\n", "  damaged: suspect sector 1\n", "  written to SAVED.cas\n"},
       Written::kFullLength,
       {2, 3, 4}},
      {"ClickInAMiddleSector",
       [] { return Takes{as_16_bit(click_in(2))}; },
       {"--keep-damaged"},
       1,
       {"    4 sectors announced, 4 found, first bad sector 2 at ", ", glitch at ",
        "  damaged: suspect sector 2\n"},
       Written::kFullLength,
       {1, 3, 4}},
      {"ClickInTheLastSector",
       [] { return Takes{as_16_bit(click_in(4))}; },
       {"--keep-damaged"},
       1,
       {"    sector 3 at ", ": 256 bytes, CRC good\n", "    sector 4 at ", ", glitch at ",
        "  damaged: suspect sector 4\n"},
       Written::kFullLength,
       {1, 2, 3}},
      // The bytes between two glitches lie nowhere known: zeros.
      {"TwoClicksInOneSector",
       [] {
         return Takes{as_16_bit(glitches_in(2, {10, 240}, click_at))};
       },
       {"--keep-damaged"},
       1,
       {"    sector 2 at ", ": 256 bytes, CRC BAD, glitch at ", "    sector 3 at ",
        ": 256 bytes, CRC good\n", "  damaged: suspect sector 2\n", "  written to SAVED.cas\n"},
       Written::kFullLength,
       {1, 3, 4},
       SectorHolds{2, 10, 12, 238, 242}},
      {"TwoNoiseBurstsInOneSector",
       [] {
         return Takes{as_16_bit(glitches_in(2, {10, 240}, burst_at))};
       },
       {"--keep-damaged"},
       1,
       {"    sector 2 at ", ": 256 bytes, CRC BAD, glitch at ", "    sector 3 at ",
        ": 256 bytes, CRC good\n", "  damaged: suspect sector 2\n", "  written to SAVED.cas\n"},
       Written::kFullLength,
       {1, 3, 4},
       SectorHolds{2, 10, 12, 238, 242}},
      {"ThreeClicksInOneSector",
       [] {
         return Takes{as_16_bit(glitches_in(1, {20, 120, 200}, click_at))};
       },
       {"--keep-damaged"},
       1,
       {"    sector 1 at ", ": 256 bytes, CRC BAD, glitch at ", "    sector 2 at ",
        ": 256 bytes, CRC good\n", "  damaged: suspect sector 1\n"},
       Written::kFullLength,
       {2, 3, 4},
       SectorHolds{1, 20, 22, 198, 202}},
      // No period is amiss: only the sector's CRC shows that a bit went
      // missing or came in, and the sectors after it are found again.
      {"PulseMissingInSectorOne",
       [] {
         return Takes{as_16_bit(half_cut(clean_signal(), {1, sector_byte(1, 100), 3}))};
       },
       {"--keep-damaged"},
       1,
       {"    4 sectors announced, 4 found, first bad sector 1 at ", "    sector 1 at ",
        ": 256 bytes, CRC BAD\n", "    sector 2 at ", ": 256 bytes, CRC good\n", "    sector 4 at ",
        ": 232 bytes, CRC good\n", "  damaged: suspect sector 1\n"},
       Written::kFullLength,
       {2, 3, 4},
       SectorHolds{1, 100, 0, 0, SECTOR_SIZE}},
      {"PulseMissingInSectorThree",
       [] {
         return Takes{as_16_bit(half_cut(clean_signal(), {1, sector_byte(3, 7), 6}))};
       },
       {"--keep-damaged"},
       1,
       {"    sector 3 at ", ": 256 bytes, CRC BAD\n", "    sector 4 at ", ": 232 bytes, CRC good\n",
        "  damaged: suspect sector 3\n"},
       Written::kFullLength,
       {1, 2, 4}},
      {"PulseMissingInTwoSectors",
       [] {
         return Takes{as_16_bit(half_cut(half_cut(clean_signal(), {1, sector_byte(2, 100), 3}),
                                         {1, sector_byte(1, 50), 0}))};
       },
       {"--keep-damaged"},
       1,
       {"    sector 1 at ", ": 256 bytes, CRC BAD\n", "    sector 2 at ", ": 256 bytes, CRC BAD\n",
        "    sector 3 at ", ": 256 bytes, CRC good\n", "  damaged: suspect sectors 1, 2\n"},
       Written::kFullLength,
       {3, 4}},
      {"PulseRepeatedInSectorTwo",
       [] {
         return Takes{as_16_bit(pulse_repeated(clean_signal(), {1, sector_byte(2, 100), 3}))};
       },
       {"--keep-damaged"},
       1,
       {"    sector 2 at ", ": 256 bytes, CRC BAD\n", "    sector 3 at ", ": 256 bytes, CRC good\n",
        "  damaged: suspect sector 2\n"},
       Written::kFullLength,
       {1, 3, 4},
       SectorHolds{2, 100, 0, 0, SECTOR_SIZE}},
      // The name's second letter: nothing before it says what the head holds.
      {"ClickInTheHeadBlock",
       [] {
         return Takes{as_16_bit(clicked(clean_signal(), {0, AT_NAME_LENGTH + 2, 0}, 40))};
       },
       {"--keep-damaged"},
       1,
       {"  head block at 1.000 s: ", "    cut short by a glitch at ", "  incomplete",
        "  not written: incomplete\n"},
       Written::kNothing},
      // The sector count: sector 1, whose CRC covers the head, confirms the
      // layout's.
      {"ClickInTheDataBlockHead",
       [] {
         return Takes{as_16_bit(clicked(clean_signal(), {1, AT_SECTORS, 0}, 40))};
       },
       {},
       0,
       {"    glitch in the data block head at ", "    sector 1 at ", ": 256 bytes, CRC good\n",
        "  intact\n"},
       Written::kExact},
      // Every file intact, yet a block could not be read.
      {"IntactFileAndAnUnreadableBlock",
       [] { return Takes{as_16_bit(with_stray_block())}; },
       {},
       1,
       {"  intact\n", "  written to SAVED.cas\n", "Unreadable block at ",
        "1 file found, 1 intact, 1 block with errors\n"},
       Written::kExact},
      {"IntactFileAndAnUnreadableBlockFromAPipe",
       [] { return Takes{as_16_bit(with_stray_block())}; },
       {},
       1,
       {"  intact\n", "  written to SAVED.cas\n", "Unreadable block at ", "Input ended after ",
        "1 file found, 1 intact, 1 block with errors\n"},
       Written::kExact,
       {},
       {},
       true},
      {"BytesInHeadNotTheNameLength",
       [] { return Takes{as_16_bit(bytes_in_head_too_many())}; },
       {},
       1,
       {"    CRC good, bytes in head do not match the name length\n", "  damaged\n",
        "  not written: damaged (--keep-damaged writes it)\n",
        "1 file found, 0 intact, 1 block with errors\n"},
       Written::kNothing},
      {"BytesInHeadNotTheNameLengthKept",
       [] { return Takes{as_16_bit(bytes_in_head_too_many())}; },
       {"--keep-damaged"},
       1,
       {"    CRC good, bytes in head do not match the name length\n", "  damaged\n",
        "  written to SAVED.cas\n"},
       Written::kExact},
      {"WeakBitRepaired",
       [] { return Takes{as_16_bit(weak_in(3, 1))}; },
       {},
       0,
       {"    sector 3 at ", ": 256 bytes, CRC good, repaired (1 bit at ", "  intact after repair\n",
        "1 file found, 1 intact (1 after repair), 0 blocks with errors\n"},
       Written::kExact},
      {"WeakBitNotRepairedWhenTold",
       [] { return Takes{as_16_bit(weak_in(3, 1))}; },
       {"--no-repair"},
       1,
       {"    sector 3 at ", ": 256 bytes, CRC BAD\n", "  damaged: suspect sector 3\n",
        "  not written: damaged (--keep-damaged writes it)\n"},
       Written::kNothing},
      {"BurstOfTenBadBitsNotRepaired",
       [] { return Takes{as_16_bit(weak_in(2, 10))}; },
       {},
       1,
       {"    sector 2 at ", ": 256 bytes, CRC BAD\n", "  damaged: suspect sector 2\n"},
       Written::kNothing},
      {"TwoTakesDamagedInDifferentSectors",
       [] {
         return Takes{as_16_bit(click_in(2)), as_16_bit(resampled(click_in(3), 48000))};
       },
       {},
       0,
       {"Take 1, take1.wav: 44100 Hz, 16-bit PCM", "Take 2, take2.wav: 48000 Hz, 16-bit PCM",
        "Merged from 2 takes\n", "    sector 2: take 2 (take 1 damaged)\n",
        "    sector 3: take 1 (take 2 damaged)\n", "  intact\n", "  written to SAVED.cas\n",
        "1 file merged from 2 takes, 1 intact\n"},
       Written::kExact},
      {"ThreeTakes",
       [] { return three_takes(); },
       {},
       0,
       {"Merged from 3 takes\n", "    sector 1: take 2 (take 1 damaged)\n", "  intact\n",
        "1 file merged from 3 takes, 1 intact\n"},
       Written::kExact},
      {"ThreeTakesInReverseOrder",
       [] {
         auto takes = three_takes();
         std::reverse(takes.begin(), takes.end());
         return takes;
       },
       {},
       0,
       {"Merged from 3 takes\n", "    sector 2: take 2 (take 1 damaged)\n", "  intact\n",
        "1 file merged from 3 takes, 1 intact\n"},
       Written::kExact},
      {"TwoTakesDamagedInTheSameSector",
       [] {
         return Takes{as_16_bit(burst_in(3)), as_16_bit(burst_in(3))};
       },
       {},
       1,
       {"    sector 3: take 1 damaged (take 2 damaged)\n", "  damaged: suspect sector 3\n",
        "  not written: damaged (--keep-damaged writes it)\n",
        "1 file merged from 2 takes, 0 intact\n"},
       Written::kNothing},
      {"TwoTakesDamagedInTheSameSectorKept",
       [] {
         return Takes{as_16_bit(burst_in(3)), as_16_bit(burst_in(3))};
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
       Written::kFullLength,
       {1, 2, 4}},
  };
  return kCases;
}

// The parameter is an index into CASES(), which keeps the test parameter a plain number.
class Recovery : public testing::TestWithParam<std::size_t> {};

TEST_P(Recovery, WhatTheTapeStillHoldsIsRecovered) {
  const Case& c = cases()[GetParam()];
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  std::vector<std::string> args = {"-o", "out"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  auto takes = c.takes();
  RunOptions run{.cwd = dir.path()};
  if (c.from_a_pipe) {
    args.push_back("-");
    run.stdin_text = std::string(takes.at(0).begin(), takes.at(0).end());
  }
  for (std::size_t i = 0; i < takes.size() && !c.from_a_pipe; ++i) {
    std::string name = takes.size() == 1 ? "tape.wav" : "take" + std::to_string(i + 1) + ".wav";
    write_file(dir / name, takes[i]);
    args.push_back(name);
  }
  RunResult r = run_program(tapescan_exe(), args, run);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  std::size_t at = 0;
  for (const std::string& piece : c.shown) {
    std::size_t found = r.out.find(piece, at);
    EXPECT_NE(found, std::string::npos) << "\"" << piece << "\" after " << at << " in\n" << r.out;
    if (found != std::string::npos) at = found + piece.size();
  }
  auto cas = read_file(dir / "out" / "SAVED.cas");
  if (c.written == Written::kNothing) {
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "SAVED.cas"));
    return;
  }
  ASSERT_EQ(cas.size(), CAS_HEADER_SIZE + kSize);
  const auto& data = saved_data();
  auto sector_exact = [&](unsigned n) {
    std::size_t from = (n - 1) * SECTOR_SIZE, to = std::min<std::size_t>(kSize, from + SECTOR_SIZE);
    return std::equal(data.begin() + static_cast<std::ptrdiff_t>(from),
                      data.begin() + static_cast<std::ptrdiff_t>(to),
                      cas.begin() + static_cast<std::ptrdiff_t>(CAS_HEADER_SIZE + from));
  };
  if (c.written == Written::kExact) {
    for (unsigned n = 1; n <= SECTORS_FOR(kSize); ++n)
      EXPECT_TRUE(sector_exact(n)) << "sector " << n;
  }
  for (unsigned n : c.exact_sectors)
    EXPECT_TRUE(sector_exact(n)) << "sector " << n;
  if (c.holds) {
    // Each byte out of place, as one line: E exact wanted, 0 zero wanted.
    const SectorHolds& h = *c.holds;
    std::size_t from = (h.sector - 1) * SECTOR_SIZE;
    std::size_t end = std::min<std::size_t>(kSize, from + SECTOR_SIZE) - from;
    std::string wrong;
    for (std::size_t i = 0; i < end; ++i) {
      std::uint8_t got = cas[CAS_HEADER_SIZE + from + i];
      if ((i < h.exact_to || i >= h.exact_from) && got != data[from + i]) {
        wrong.append(" E").append(std::to_string(i));
      } else if (i >= h.zero_from && i < h.zero_to && got != 0) {
        wrong.append(" 0").append(std::to_string(i));
      }
    }
    EXPECT_EQ(wrong, "") << "sector " << h.sector;
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, Recovery, testing::Range<std::size_t>(0, cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& I) {
                           return std::string(cases()[I.param].name);
                         });

}  // namespace

namespace {

// A capture trimmed tightly, 0 to 8 samples after the last bit: the last
// sector must not be lost to the end of the recording falling inside the
// filters' last piece. The report, the lines that count the samples aside,
// and the file written are the whole recording's.
TEST(TapescanRecovery, ATightlyTrimmedCaptureReadsAsTheWholeOne) {
  struct Capture {
    const char* name;
    double rate;
    WavLayout layout;
    bool pipe = false;  // on standard input, read as it comes
  };
  const std::vector<Capture> captures = {
      {"16-bit", SAMPLE_RATE, {}},
      {"16-bit, from a pipe", SAMPLE_RATE, {}, true},
      {"8-bit", SAMPLE_RATE, {.format = SampleFormat::kU8}},
      {"48 kHz float", 48000, {.format = SampleFormat::kF32}},
      {"22,050 Hz", 22050, {}},
  };
  const TapeFile clean = scanned_files(clean_signal()).at(0);
  const std::size_t last = bit_end(clean_signal(), {1, clean.data->bytes.size() - 1, 7});
  for (const Capture& c : captures) {
    const Signal whole = c.rate == SAMPLE_RATE ? clean_signal() : resampled(clean_signal(), c.rate);
    const auto run = [&](const Signal& s) {
      TempDir dir;
      std::filesystem::create_directory(dir / "out");
      std::vector<std::uint8_t> wav = encode_wav(s, c.layout);
      write_file(dir / "tape.wav", wav);
      RunResult r =
          c.pipe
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
    ASSERT_EQ(std::get<0>(expected), 0) << c.name << std::get<1>(expected);
    const auto end =
        static_cast<std::size_t>(std::ceil(static_cast<double>(last) * c.rate / SAMPLE_RATE));
    for (std::size_t extra = 0; extra <= 8; ++extra) {
      Signal cut = whole;
      cut.s.resize(end + extra);
      EXPECT_EQ(run(cut), expected) << c.name << ", " << extra << " samples after the last bit";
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
  const Signal tape = joined(scaled(clean_signal(), 0.5f), 1.0, scaled(clean_signal(), 0.5f));
  struct Hiss {
    const char* name;
    double rms;                // of full scale, before any band-pass
    double low = 0, high = 0;  // a band-pass, where HIGH is set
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
    std::normal_distribution<float> gauss(0, static_cast<float>(h.rms));
    for (float& x : noise.s)
      x = gauss(random);
    if (h.high > 0) noise = band_passed(noise, h.low, h.high);
    Signal noisy = tape;
    for (std::size_t i = 0; i < noisy.s.size(); ++i)
      if (noisy.s[i] == 0) noisy.s[i] = noise.s[i];
    TempDir dir;
    write_file(dir / "tape.wav", encode_wav(noisy));
    RunResult r = run_program(tapescan_exe(), {"tape.wav"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << h.name << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with("\n2 files found, 2 intact, 0 blocks with errors\n"))
        << h.name << "\n"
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
  const std::uint8_t value = saved_data()[256 + 60];
  std::vector<PulseChange> near;
  for (unsigned bit : {1u, 3u, 5u})
    near.push_back({{1, byte, bit}, ((value >> bit) & 1) != 0 ? 18u : 20u});
  TempDir dir;
  write_file(dir / "clean.wav", as_16_bit(clean_signal()));
  write_file(dir / "tape.wav", as_16_bit(reshaped(clean_signal(), near)));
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
       {"\"head\": {\"position\": 1.000091, ",
        "\"crc_ok\": true, \"weakest_margin\": 0.958, "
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
