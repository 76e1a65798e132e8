// The report, the files written with -o, damaged and cut recordings, the
// exit status and the command line.
#include <gtest/gtest.h>

#include <string>

#include "format/cas_header.h"
#include "scan/run/scanner.h"
#include "signal/wav_stream.h"
#include "tests/support/bytes.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_decoder.h"
#include "tests/support/wav_signal.h"

namespace {

// The converter's recording of DATA under the tape name NAME.
std::vector<std::uint8_t> CONVERTED(const std::vector<std::uint8_t>& DATA,
                                    const std::string& NAME) {
  TempDir dir;
  WRITE_FILE(dir / "in.cas", MAKE_CAS({.DATA = DATA}));
  RunResult r = RUN_PROGRAM(TAPETONE(), {"in.cas", "out.wav", "-n"},
                            {.STDIN = NAME + "\n", .CWD = dir.path()});
  EXPECT_EQ(r.STATUS, 0);
  return READ_FILE(dir / "out.wav");
}

const std::vector<std::uint8_t>& DEMO() {
  static const auto wav = CONVERTED(INDEX_BYTES(300), "DEMO");
  return wav;
}

void SET_SIZES(std::vector<std::uint8_t>& WAV) {
  auto data = static_cast<std::uint32_t>(WAV.size() - WAV_HEADER_SIZE);
  PUT_LE(WAV, DATA_SIZE_OFFSET, data, 4);
  PUT_LE(WAV, RIFF_SIZE_OFFSET, data + RIFF_SIZE_EXTRA, 4);
}

// Where data byte INDEX of sector SECTOR starts, in the WAV file's bytes.
std::size_t BYTE_OFFSET(const std::vector<std::uint8_t>& WAV, std::size_t SECTOR,
                        std::size_t INDEX) {
  ScanResult r = SCAN_FILE_BYTES(WAV);
  const TapeBlock& data = *r.FILES.at(0).DATA;
  const SectorInfo& s = data.SECTORS.at(SECTOR - 1);
  return WAV_HEADER_SIZE + static_cast<std::size_t>(data.BYTE_POS.at(s.OFFSET + 2 + INDEX));
}

// The 1 bit at WAV offset AT turned into a 0 bit.
std::vector<std::uint8_t> FLIPPED(std::vector<std::uint8_t> WAV, std::size_t AT) {
  EXPECT_TRUE(std::equal(BT1.begin(), BT1.end(), WAV.begin() + static_cast<std::ptrdiff_t>(AT)));
  auto at = WAV.begin() + static_cast<std::ptrdiff_t>(AT);
  at = WAV.erase(at, at + static_cast<std::ptrdiff_t>(BT1.size()));
  WAV.insert(at, BT0.begin(), BT0.end());
  SET_SIZES(WAV);
  return WAV;
}

RunResult SCAN_WAV(TempDir& DIR, const std::vector<std::uint8_t>& WAV,
                   std::vector<std::string> ARGS = {}) {
  WRITE_FILE(DIR / "tape.wav", WAV);
  ARGS.push_back("tape.wav");
  return RUN_PROGRAM(TAPESCAN(), ARGS, {.CWD = DIR.path()});
}

TEST(TapescanReport, WorkedExampleIsExact) {
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  RunResult r = SCAN_WAV(dir, DEMO(), {"-o", "out"});
  EXPECT_EQ(r.STATUS, 0);
  EXPECT_EQ(r.ERR, "");
  EXPECT_EQ(r.OUT,
            "Recording tape.wav: 44100 Hz, 8-bit PCM, 1 channel, 440892 samples (9.998 s)\n"
            "\n"
            "File 1: \"DEMO\"\n"
            "  head block at 1.000 s: speed 100.0 %, normal polarity\n"
            "    type $01, length 300 bytes, autostart, version 0\n"
            "    CRC good\n"
            "  data block at 5.803 s: speed 100.0 %, normal polarity\n"
            "    2 sectors announced, 2 found\n"
            "    sector 1 at 7.917 s: 256 bytes, CRC good\n"
            "    sector 2 at 8.818 s: 44 bytes, CRC good\n"
            "  intact\n"
            "  written to DEMO.cas\n"
            "\n"
            "1 file found, 1 intact, 0 blocks with errors\n");
}

TEST(TapescanReport, FlippedPulseIsABadCrcInItsSector) {
  auto wav = FLIPPED(DEMO(), BYTE_OFFSET(DEMO(), 2, 1));  // data byte 257, value 1
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  RunResult r = SCAN_WAV(dir, wav, {"-o", "out"});
  EXPECT_EQ(r.STATUS, 1);
  EXPECT_NE(r.OUT.find("    2 sectors announced, 2 found, first bad sector 2 at 8.818 s\n"
                       "    sector 1 at 7.917 s: 256 bytes, CRC good\n"
                       "    sector 2 at 8.818 s: 44 bytes, CRC BAD\n"
                       "  damaged: suspect sector 2\n"
                       "  not written: damaged (--keep-damaged writes it)\n"),
            std::string::npos)
      << r.OUT;
  EXPECT_TRUE(r.OUT.ends_with("1 file found, 0 intact, 1 block with errors\n")) << r.OUT;
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "DEMO.cas"));

  RunResult kept = SCAN_WAV(dir, wav, {"-o", "out", "--keep-damaged"});
  EXPECT_EQ(kept.STATUS, 1);
  EXPECT_NE(kept.OUT.find("  damaged: suspect sector 2\n  written to DEMO.cas\n"),
            std::string::npos)
      << kept.OUT;
  auto cas = READ_FILE(dir / "out" / "DEMO.cas");
  ASSERT_EQ(cas.size(), 444u);
  auto expected = INDEX_BYTES(300);
  expected[257] = 0;  // the flipped bit
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), cas.begin() + CAS_HEADER_SIZE));
}

TEST(TapescanReport, FlippedPulseInTheHeadBlock) {
  // The first name character, 'D' = $44: bit 2 is its first 1 bit.
  ScanResult scan = SCAN_FILE_BYTES(DEMO());
  std::size_t at = WAV_HEADER_SIZE +
                   static_cast<std::size_t>(scan.FILES.at(0).HEAD->BYTE_POS.at(9)) + 2 * BT0.size();
  TempDir dir;
  RunResult r = SCAN_WAV(dir, FLIPPED(DEMO(), at));
  EXPECT_EQ(r.STATUS, 1);
  EXPECT_NE(r.OUT.find("File 1: \"@EMO\"\n"), std::string::npos) << r.OUT;
  EXPECT_NE(r.OUT.find("    CRC BAD\n"), std::string::npos) << r.OUT;
  EXPECT_NE(r.OUT.find("  damaged: suspect sector 0\n"), std::string::npos) << r.OUT;
}

TEST(TapescanReport, RecordingCutInTheMiddleIsReported) {
  auto wav = DEMO();
  wav.resize(BYTE_OFFSET(wav, 1, 100));
  SET_SIZES(wav);
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  RunResult r = SCAN_WAV(dir, wav, {"-o", "out"});
  EXPECT_EQ(r.STATUS, 1);
  EXPECT_EQ(r.ERR, "");
  EXPECT_NE(
      r.OUT.find("    2 sectors announced, 0 found, first bad sector 1 at 7.917 s, cut short at"),
      std::string::npos)
      << r.OUT;
  // Every byte before the cut, the last one's closing edge unseen.
  EXPECT_NE(r.OUT.find("    sector 1 at 7.917 s: cut short after 100 of 256 bytes\n"
                       "  incomplete: suspect sector 1\n"
                       "  not written: incomplete\n"),
            std::string::npos)
      << r.OUT;
  EXPECT_TRUE(r.OUT.ends_with("1 file found, 0 intact, 1 block with errors\n")) << r.OUT;
}

TEST(TapescanReport, SilenceAloneIsNothingFound) {
  TempDir dir;
  RunResult r = SCAN_WAV(dir, ENCODE_WAV({std::vector<float>(44100, 0.0f), 44100}));
  EXPECT_EQ(r.STATUS, 1);
  EXPECT_TRUE(r.OUT.ends_with("\n0 files found, 0 intact, 0 blocks with errors\n")) << r.OUT;
}

TEST(TapescanOutput, NamesAreMadeSafeAndNeverClash) {
  Signal a = FROM_CONVERTER_WAV(CONVERTED(INDEX_BYTES(10), "../my game!"));
  Signal b = FROM_CONVERTER_WAV(CONVERTED(INDEX_BYTES(20), "../my game!"));
  Signal c = FROM_CONVERTER_WAV(CONVERTED(INDEX_BYTES(30), ""));
  // Not a name a shell takes for options.
  Signal d = FROM_CONVERTER_WAV(CONVERTED(INDEX_BYTES(40), "-rf"));
  auto wav =
      ENCODE_WAV(JOINED(JOINED(JOINED(a, 0.5, b), 0.5, c), 0.5, d), {.FORMAT = SampleFormat::U8});
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  WRITE_FILE(dir / "out" / "___my_game_.cas", {'o', 'l', 'd'});

  RunResult r = SCAN_WAV(dir, wav, {"-o", "out"});
  EXPECT_EQ(r.STATUS, 0) << r.OUT;
  EXPECT_NE(r.OUT.find("File 1: \"../my game!\"\n"), std::string::npos) << r.OUT;
  EXPECT_NE(r.OUT.find("  written to ___my_game_-2.cas\n"), std::string::npos) << r.OUT;
  EXPECT_NE(r.OUT.find("  written to ___my_game_-3.cas\n"), std::string::npos) << r.OUT;
  EXPECT_NE(r.OUT.find("  written to untitled.cas\n"), std::string::npos) << r.OUT;
  EXPECT_NE(r.OUT.find("File 4: \"-rf\"\n"), std::string::npos) << r.OUT;
  EXPECT_NE(r.OUT.find("  written to _rf.cas\n"), std::string::npos) << r.OUT;
  EXPECT_EQ(READ_FILE(dir / "out" / "___my_game_.cas"),
            (std::vector<unsigned char>{'o', 'l', 'd'}));
  EXPECT_EQ(READ_FILE(dir / "out" / "___my_game_-2.cas").size(), 154u);
  EXPECT_EQ(READ_FILE(dir / "out" / "___my_game_-3.cas").size(), 164u);
  EXPECT_EQ(READ_FILE(dir / "out" / "untitled.cas").size(), 174u);
  EXPECT_EQ(READ_FILE(dir / "out" / "_rf.cas").size(), 184u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 5);
  EXPECT_FALSE(std::filesystem::exists(dir / "my game!.cas"));

  // With -f what was there is replaced; the two files of this run still differ.
  RunResult f = SCAN_WAV(dir, wav, {"-o", "out", "-f"});
  EXPECT_EQ(f.STATUS, 0);
  EXPECT_EQ(READ_FILE(dir / "out" / "___my_game_.cas").size(), 154u);
  EXPECT_EQ(READ_FILE(dir / "out" / "___my_game_-2.cas").size(), 164u);
  EXPECT_EQ(READ_FILE(dir / "out" / "untitled.cas").size(), 174u);
}

TEST(TapescanOutput, JsonReport) {
  TempDir dir;
  RunResult r = SCAN_WAV(dir, DEMO(), {"--json"});
  EXPECT_EQ(r.STATUS, 0);
  EXPECT_TRUE(r.OUT.starts_with(
      "{\"recording\": \"tape.wav\", \"sample_rate\": 44100, "
      "\"format\": \"8-bit PCM\", \"lossy\": false, \"channels\": 1, \"channel\": 1, "
      "\"samples\": 440892, \"ends_before_header\": false, "
      "\"samples_announced\": 440892, \"read_error\": null, \"files\": "
      "[{\"name\": \"DEMO\", \"type\": 1, "
      "\"length\": 300, \"autostart\": true, \"write_protected\": false, "
      "\"version\": 0, \"head\": {\"position\": 1.000091, "
      "\"lead_pulses\": 10240, \"speed_percent\": 100.00"))
      << r.OUT;
  EXPECT_NE(r.OUT.find(
                "\"sectors_announced\": 2, \"first_bad_sector\": null, \"sectors\": [{"
                "\"number\": 1, \"position\": 7.916735, \"bytes\": 256, \"complete\": true, "
                "\"crc_ok\": true, \"repaired_bits\": [], \"glitch\": null, \"bits_put_back\": 0}, "
                "{\"number\": 2"),
            std::string::npos)
      << r.OUT;
  EXPECT_TRUE(
      r.OUT.ends_with("\"complete\": true, \"intact\": true, \"repaired\": false, "
                      "\"second_reading\": false, \"suspect_sectors\": []}], "
                      "\"unreadable_blocks\": [], \"files_found\": 1, "
                      "\"files_intact\": 1, \"files_repaired\": 0, \"blocks_with_errors\": 0}\n"))
      << r.OUT;
}

TEST(TapescanOutput, HistogramShowsPeriodsAndThresholds) {
  TempDir dir;
  RunResult r = SCAN_WAV(dir, DEMO(), {"--histogram", "periods.svg"});
  EXPECT_EQ(r.STATUS, 0);
  auto svg = READ_FILE(dir / "periods.svg");
  std::string text(svg.begin(), svg.end());
  EXPECT_TRUE(text.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << text;
  EXPECT_TRUE(text.ends_with("</svg>\n"));
  // Periods of 16, 18, 22 and 34 samples, each in a 2-microsecond bin
  // within a sample below its own: the filters shorten the sync, next to
  // the lead's shorter pulses, by up to half a sample.
  for (int samples : {16, 18, 22, 34}) {
    const double us = samples * 1e6 / SAMPLE_RATE;
    bool shown = false;
    for (int bin = static_cast<int>((us - 1e6 / SAMPLE_RATE) / 2) * 2; bin <= us; bin += 2)
      shown |= text.find(std::to_string(bin) + ".0 us") != std::string::npos;
    EXPECT_TRUE(shown) << samples;
  }
  EXPECT_NE(text.find("1 | 0 threshold 430.8"), std::string::npos);
  EXPECT_NE(text.find("longest bit / sync 634.9"), std::string::npos);
}

struct CommandCase {
  std::vector<std::string> ARGS;
  int STATUS;
  std::string ERR_START;  // empty: nothing on standard error
  std::string OUT_START;
};

TEST(TapescanCommandLine, StatusAndMessages) {
  const std::vector<CommandCase> cases = {
      {{}, 2, "tapescan: no recording given (try --help)\n", ""},
      {{"--bogus", "tape.wav"}, 2, "tapescan: unknown option '--bogus' (try --help)\n", ""},
      {{"-", "tape.wav", "-"}, 2, "tapescan: standard input (-) can be read once only\n", ""},
      {{"tape.wav", "absent.wav"}, 2, "tapescan: absent.wav: cannot open it", ""},
      {{"-o"}, 2, "tapescan: -o needs a value\n", ""},
      {{"-o", "missing", "tape.wav"}, 2, "tapescan: -o missing: no such directory\n", ""},
      {{"--channel", "0", "tape.wav"},
       2,
       "tapescan: --channel needs a channel number from 1 up",
       ""},
      {{"--channel", "2", "tape.wav"}, 2, "tapescan: tape.wav: no channel 2: the file has 1\n", ""},
      {{"absent.wav"}, 2, "tapescan: absent.wav: cannot open it: No such file or directory\n", ""},
      {{"--help"}, 0, "", "Usage: tapescan [options] RECORDING...\n"},
      {{"-h"}, 0, "", "Usage: tapescan [options] RECORDING...\n"},
      {{"--version"}, 0, "", "tapescan 1.0.0\n"},
      {{"--channel=1", "tape.wav"}, 0, "", "Recording tape.wav"},
  };
  TempDir dir;
  WRITE_FILE(dir / "tape.wav", DEMO());
  for (const CommandCase& c : cases) {
    RunResult r = RUN_PROGRAM(TAPESCAN(), c.ARGS, {.CWD = dir.path()});
    std::string args;
    for (const auto& a : c.ARGS)
      args += a + " ";
    EXPECT_EQ(r.STATUS, c.STATUS) << args;
    EXPECT_TRUE(r.ERR.starts_with(c.ERR_START)) << args << r.ERR;
    if (c.STATUS == 2) {
      EXPECT_EQ(std::count(r.ERR.begin(), r.ERR.end(), '\n'), 1) << args << r.ERR;
      EXPECT_EQ(r.OUT, "") << args;
    } else {
      EXPECT_EQ(r.ERR, "") << args;
    }
    EXPECT_TRUE(r.OUT.starts_with(c.OUT_START)) << args << r.OUT;
  }
}

}  // namespace

namespace {

// The tests' exact decoder runs on the scanner's decoder, and still notices
// any sample the converter would not have written.
TEST(ExactTapeDecoder, AnyDeviationFromTheLayoutShows) {
  EXPECT_EQ(DECODE_TVC_FILE(DEMO()).ERROR, "");
  struct Change {
    std::size_t AT;  // sample index
    std::uint8_t VALUE;
    const char* ERROR;
  };
  const std::vector<Change> changes = {
      {100, 129, "expected two opening silences at sample 0"},
      {44104 + 18 * 500 + 3, 247, "expected head block lead-in at sample 53104"},
      {44104 + 184320 + 30, 248, "expected head block sync at sample 228424"},
  };
  for (const Change& c : changes) {
    auto wav = DEMO();
    wav[WAV_HEADER_SIZE + c.AT] = c.VALUE;
    EXPECT_EQ(DECODE_TVC_FILE(wav).ERROR, c.ERROR) << c.AT;
  }
  auto longer = DEMO();
  longer.push_back(SILENCE);
  SET_SIZES(longer);
  EXPECT_EQ(DECODE_TVC_FILE(longer).ERROR, "expected the end of the recording at sample 440892");
}

}  // namespace

namespace {

TEST(TapescanReport, BlockWithoutItsStartBytesIsUnreadable) {
  // The data block's $6A (bits 0 1 0 1 0 1 1 0): its first 1 bit flipped.
  ScanResult scan = SCAN_FILE_BYTES(DEMO());
  std::size_t at = WAV_HEADER_SIZE +
                   static_cast<std::size_t>(scan.FILES.at(0).DATA->BYTE_POS.at(1)) + BT0.size();
  TempDir dir;
  RunResult r = SCAN_WAV(dir, FLIPPED(DEMO(), at));
  EXPECT_EQ(r.STATUS, 1);
  EXPECT_NE(r.OUT.find("    CRC good\n"
                       "  data block: not found\n"
                       "  incomplete\n"
                       "\n"
                       "Unreadable block at 5.803 s: a sync pulse, but no block start\n"
                       "\n"
                       "1 file found, 0 intact, 1 block with errors\n"),
            std::string::npos)
      << r.OUT;
}

}  // namespace
