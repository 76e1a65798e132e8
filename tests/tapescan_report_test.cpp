// The report, the files written with -o, damaged and cut recordings, the
// exit status and the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "format/cas_header.h"
#include "scan/out/histogram.h"
#include "scan/run/scanner.h"
#include "signal/wav_stream.h"
#include "tests/support/bytes.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_decoder.h"
#include "tests/support/wav_signal.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

// The converter's recording of DATA under the tape name NAME.
std::vector<std::uint8_t> converted(const std::vector<std::uint8_t>& data,
                                    const std::string& name) {
  // Runs the converter in a directory of its own, with the tape name and a newline on its standard
  // input. EXPECT is used rather than ASSERT because gtest's ASSERT cannot leave a function that
  // returns a value.
  TempDir dir;
  write_file(dir / "in.cas", make_cas({.data = data}));
  RunResult r = run_program(tapetone_exe(), {"in.cas", "out.wav", "-n"},
                            {.stdin_text = name + "\n", .cwd = dir.path()});
  EXPECT_EQ(r.status, 0);
  return read_file(dir / "out.wav");
}

// Built on the first call and shared by the tests after that, so a test that alters it works on a
// copy. Its 300 data bytes fill one sector of 256 and a second of 44.
const std::vector<std::uint8_t>& demo() {
  static const auto kWav = converted(index_bytes(300), "DEMO");
  return kWav;
}

// Recomputes both length fields from the vector's size, taking everything after the header as
// sample data. Needed after any change of length. The vector must hold at least the header, or the
// unsigned subtraction wraps.
void set_sizes(std::vector<std::uint8_t>& wav) {
  auto data = static_cast<std::uint32_t>(wav.size() - WAV_HEADER_SIZE);
  put_le(wav, DATA_SIZE_OFFSET, data, 4);
  put_le(wav, RIFF_SIZE_OFFSET, data + RIFF_SIZE_EXTRA, 4);
}

// Where data byte INDEX of sector SECTOR starts, in the WAV file's bytes.
std::size_t byte_offset(const std::vector<std::uint8_t>& wav, std::size_t sector,
                        std::size_t index) {
  // The offset is found by scanning the recording itself, so the WAV passed in must still be
  // readable: at() throws if it holds no file, and the data block is dereferenced unchecked.
  ScanResult r = scan_file_bytes(wav);
  const TapeBlock& data = *r.files.at(0).data;
  const SectorInfo& s = data.sectors.at(sector - 1);
  // Sectors count from 1 and bytes from 0, and two bytes of the sector precede its data. Sector 2,
  // index 1 is thus data byte 256 + 1 = 257. A sample position serves as a byte offset because the
  // recording is 8-bit with one channel.
  return WAV_HEADER_SIZE + static_cast<std::size_t>(data.byte_pos.at(s.offset + 2 + index));
}

// The 1 bit at WAV offset OFFSET turned into a 0 bit.
std::vector<std::uint8_t> flipped(std::vector<std::uint8_t> wav, std::size_t offset) {
  // Guards the caller's arithmetic: a whole 1-bit pulse has to start exactly here, or the splice
  // below would cut across two pulses.
  EXPECT_TRUE(
      std::equal(BT1.begin(), BT1.end(), wav.begin() + static_cast<std::ptrdiff_t>(offset)));
  auto at = wav.begin() + static_cast<std::ptrdiff_t>(offset);
  // Erased and inserted rather than overwritten because the pulses differ in length: 16 samples
  // for a 1, 22 for a 0. The recording grows by 6 samples and all that follows moves by as much,
  // so the header's sizes are set anew.
  at = wav.erase(at, at + static_cast<std::ptrdiff_t>(BT1.size()));
  wav.insert(at, BT0.begin(), BT0.end());
  set_sizes(wav);
  return wav;
}

// Runs the scanner inside DIR, so that relative names such as "out" land there and the report says
// plain "tape.wav". The caller owns DIR and can look at the written files afterwards. A second
// call in the same DIR overwrites the recording but leaves earlier output in place.
RunResult scan_wav(TempDir& dir, const std::vector<std::uint8_t>& wav,
                   std::vector<std::string> args = {}) {
  write_file(dir / "tape.wav", wav);
  args.push_back("tape.wav");
  return run_program(tapescan_exe(), args, {.cwd = dir.path()});
}

TEST(TapescanReport, WorkedExampleIsExact) {
  TempDir dir;
  // The directory given to -o has to exist beforehand; the scanner refuses a missing one with
  // status 2.
  std::filesystem::create_directory(dir / "out");
  RunResult r = scan_wav(dir, demo(), {"-o", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The whole output is compared, so any change of wording or rounding in the report shows here.
  // The duration is 440892 / 44100 = 9.9976 s, shown as 9.998.
  EXPECT_EQ(r.out,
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
  // Bits go on tape lowest first, so a byte of value 1 opens with its only 1 bit. Its start is
  // therefore the start of a 1 pulse, as flipped() requires, and the flip makes the byte 0.
  auto wav = flipped(demo(), byte_offset(demo(), 2, 1));  // data byte 257, value 1
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  RunResult r = scan_wav(dir, wav, {"-o", "out"});
  EXPECT_EQ(r.status, 1);
  // Both sectors still count as found, since a bad CRC does not hide a sector. Positions are those
  // of the undamaged recording because the 6 added samples come after the start of sector 2.
  EXPECT_NE(r.out.find("    2 sectors announced, 2 found, first bad sector 2 at 8.818 s\n"
                       "    sector 1 at 7.917 s: 256 bytes, CRC good\n"
                       "    sector 2 at 8.818 s: 44 bytes, CRC BAD\n"
                       "  damaged: suspect sector 2\n"
                       "  not written: damaged (--keep-damaged writes it)\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("1 file found, 0 intact, 1 block with errors\n")) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "DEMO.cas"));

  // Keeping the damaged file changes what is written but not the verdict: the status stays 1.
  RunResult kept = scan_wav(dir, wav, {"-o", "out", "--keep-damaged"});
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.out.find("  damaged: suspect sector 2\n  written to DEMO.cas\n"),
            std::string::npos)
      << kept.out;
  auto cas = read_file(dir / "out" / "DEMO.cas");
  // 144 bytes of CAS header and 300 of data. It is an ASSERT because the comparison below reads
  // 300 bytes past the header.
  ASSERT_EQ(cas.size(), 444u);
  auto expected = index_bytes(300);
  expected[257] = 0;  // the flipped bit
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), cas.begin() + CAS_HEADER_SIZE));
}

TEST(TapescanReport, FlippedPulseInTheHeadBlock) {
  // The first name character, 'D' = $44: bit 2 is its first 1 bit.
  ScanResult scan = scan_file_bytes(demo());
  // Byte 9 of the head block is the name's first character. $44 goes out as 0 0 1 0 0 0 1 0, so
  // two 0 pulses are skipped to reach bit 2.
  std::size_t at = WAV_HEADER_SIZE +
                   static_cast<std::size_t>(scan.files.at(0).head->byte_pos.at(9)) + 2 * BT0.size();
  TempDir dir;
  RunResult r = scan_wav(dir, flipped(demo(), at));
  EXPECT_EQ(r.status, 1);
  // Clearing bit 2 turns $44 into $40, which is '@'. The file is still listed, under the name as
  // read.
  EXPECT_NE(r.out.find("File 1: \"@EMO\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    CRC BAD\n"), std::string::npos) << r.out;
  // Sector 0 stands for the head block in the list of suspects; data sectors start at 1.
  EXPECT_NE(r.out.find("  damaged: suspect sector 0\n"), std::string::npos) << r.out;
}

TEST(TapescanReport, RecordingCutInTheMiddleIsReported) {
  auto wav = demo();
  // Cut where byte 100 starts, so bytes 0 to 99 of sector 1 remain, which is the count of 100
  // expected below.
  wav.resize(byte_offset(wav, 1, 100));
  // The header is made to agree with the shortened data, so the tape's content ends early while
  // the WAV file itself is consistent.
  set_sizes(wav);
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  RunResult r = scan_wav(dir, wav, {"-o", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  // A sector that was begun but not finished is not counted as found, though its position is
  // given.
  EXPECT_NE(
      r.out.find("    2 sectors announced, 0 found, first bad sector 1 at 7.917 s, cut short at"),
      std::string::npos)
      << r.out;
  // Every byte before the cut, the last one's closing edge unseen.
  EXPECT_NE(r.out.find("    sector 1 at 7.917 s: cut short after 100 of 256 bytes\n"
                       "  incomplete: suspect sector 1\n"
                       "  not written: incomplete\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("1 file found, 0 intact, 1 block with errors\n")) << r.out;
}

TEST(TapescanReport, SilenceAloneIsNothingFound) {
  TempDir dir;
  RunResult r = scan_wav(dir, encode_wav({std::vector<float>(44100, 0.0f), 44100}));
  // Finding nothing is not a success: the status is 1 although no block has an error.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("\n0 files found, 0 intact, 0 blocks with errors\n")) << r.out;
}

TEST(TapescanOutput, NamesAreMadeSafeAndNeverClash) {
  // Each recording has a different data length, so the size of an output file tells which of the
  // four it came from.
  Signal a = from_converter_wav(converted(index_bytes(10), "../my game!"));
  Signal b = from_converter_wav(converted(index_bytes(20), "../my game!"));
  Signal c = from_converter_wav(converted(index_bytes(30), ""));
  // Not a name a shell takes for options.
  Signal d = from_converter_wav(converted(index_bytes(40), "-rf"));
  auto wav =
      encode_wav(joined(joined(joined(a, 0.5, b), 0.5, c), 0.5, d), {.format = SampleFormat::kU8});
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  // Takes the name that the first file would get, to show that without -f an existing file is left
  // alone.
  write_file(dir / "out" / "___my_game_.cas", {'o', 'l', 'd'});

  RunResult r = scan_wav(dir, wav, {"-o", "out"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("File 1: \"../my game!\"\n"), std::string::npos) << r.out;
  // Each of the two dots, the slash, the space and the exclamation mark became an underscore. The
  // plain name is taken by the old file, so numbering starts at -2, and the second file of the
  // same name moves on to -3.
  EXPECT_NE(r.out.find("  written to ___my_game_-2.cas\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  written to ___my_game_-3.cas\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  written to untitled.cas\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("File 4: \"-rf\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  written to _rf.cas\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir / "out" / "___my_game_.cas"),
            (std::vector<unsigned char>{'o', 'l', 'd'}));
  // 144 header bytes plus the 10 data bytes of the first recording; the sizes below follow in the
  // same way from 20, 30 and 40.
  EXPECT_EQ(read_file(dir / "out" / "___my_game_-2.cas").size(), 154u);
  EXPECT_EQ(read_file(dir / "out" / "___my_game_-3.cas").size(), 164u);
  EXPECT_EQ(read_file(dir / "out" / "untitled.cas").size(), 174u);
  EXPECT_EQ(read_file(dir / "out" / "_rf.cas").size(), 184u);
  // The old file and the four new ones, with nothing else left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 5);
  // Where the unaltered name would have led: "../" climbs out of "out" into its parent.
  EXPECT_FALSE(std::filesystem::exists(dir / "my game!.cas"));

  // With -f what was there is replaced; the two files of this run still differ.
  RunResult f = scan_wav(dir, wav, {"-o", "out", "-f"});
  EXPECT_EQ(f.status, 0);
  // The first recording now takes the plain name, and the second takes -2, replacing the 154-byte
  // file that the previous run left there.
  EXPECT_EQ(read_file(dir / "out" / "___my_game_.cas").size(), 154u);
  EXPECT_EQ(read_file(dir / "out" / "___my_game_-2.cas").size(), 164u);
  EXPECT_EQ(read_file(dir / "out" / "untitled.cas").size(), 174u);
}

TEST(TapescanOutput, JsonReport) {
  TempDir dir;
  RunResult r = scan_wav(dir, demo(), {"--json"});
  EXPECT_EQ(r.status, 0);
  // The head block starts at sample 44104, and 44104 / 44100 = 1.000091 s. The expected text stops
  // inside the speed's digits, so later decimals are free to vary.
  EXPECT_TRUE(r.out.starts_with(
      "{\"recording\": \"tape.wav\", \"sample_rate\": 44100, "
      "\"format\": \"8-bit PCM\", \"lossy\": false, \"channels\": 1, \"channel\": 1, "
      "\"samples\": 440892, \"ends_before_header\": false, "
      "\"samples_announced\": 440892, \"read_error\": null, \"files\": "
      "[{\"name\": \"DEMO\", \"type\": 1, "
      "\"length\": 300, \"autostart\": true, \"write_protected\": false, "
      "\"version\": 0, \"head\": {\"position\": 1.000091, "
      "\"lead_pulses\": 10240, \"speed_percent\": 100.00"))
      << r.out;
  // The same sector as in the text report, where 7.916735 s is rounded to 7.917.
  EXPECT_NE(r.out.find("\"sectors_announced\": 2, \"first_bad_sector\": null, \"sectors\": [{"
                       "\"number\": 1, \"position\": 7.916735, \"bytes\": 256, \"complete\": true, "
                       "\"crc_ok\": true, \"weakest_margin\": 0.954, \"weak_bits\": 0, "
                       "\"repaired_bits\": [], \"glitch\": null, \"bits_put_back\": 0}, "
                       "{\"number\": 2"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(
      r.out.ends_with("\"complete\": true, \"intact\": true, \"repaired\": false, "
                      "\"second_reading\": false, \"suspect_sectors\": [], \"weak_sectors\": []}], "
                      "\"unreadable_blocks\": [], \"echoes\": [], \"files_found\": 1, "
                      "\"files_intact\": 1, \"files_repaired\": 0, \"blocks_with_errors\": 0, "
                      "\"weak_sectors\": []}\n"))
      << r.out;
}

TEST(TapescanOutput, HistogramShowsPeriodsAndThresholds) {
  TempDir dir;
  RunResult r = scan_wav(dir, demo(), {"--histogram", "periods.svg"});
  EXPECT_EQ(r.status, 0);
  auto svg = read_file(dir / "periods.svg");
  std::string text(svg.begin(), svg.end());
  EXPECT_TRUE(text.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << text;
  EXPECT_TRUE(text.ends_with("</svg>\n"));
  // Periods of 16, 18, 22 and 34 samples, each in a 2-microsecond bin
  // within a sample below its own: the filters shorten the sync, next to
  // the lead's shorter pulses, by up to half a sample.
  for (int samples : {16, 18, 22, 34}) {
    const double us = samples * 1e6 / SAMPLE_RATE;
    bool shown = false;
    // For 16 samples the period is 362.8 us, so the bins tried are 340, 342 and so on up to 362.
    // One label among them is enough.
    for (int bin = static_cast<int>((us - 1e6 / SAMPLE_RATE) / 2) * 2; bin <= us; bin += 2)
      shown |= text.find(std::to_string(bin) + ".0 us") != std::string::npos;
    EXPECT_TRUE(shown) << samples;
  }
  // 430.8 us is 19 samples, midway between the 1 bit's 16 and the 0 bit's 22. The limit below,
  // 634.9 us, is 28 samples, midway between 22 and the sync's 34.
  EXPECT_NE(text.find("1 | 0 threshold 430.8"), std::string::npos);
  EXPECT_NE(text.find("longest bit / sync 634.9"), std::string::npos);
}

// The page asks for the histogram at the width it shows it, a phone's too,
// and at any speed the markers crowd differently: each width gives a picture
// of that width (the narrowest drawn at 300), every marker labelled once.
// Whether the labels keep apart is measured where they are drawn (the
// page's tests in Chromium).
TEST(TapescanOutput, HistogramDrawnAtAnyWidthAndSpeed) {
  for (double speed : {0.7, 1.0, 1.3}) {
    PeriodHistogram h;
    h.blocks = 1;
    // With one block the sum is just that block's unit: the length of one sample on a tape at this
    // speed, 32.4 us at 0.7. The periods added below are divided by the same speed, so the picture
    // keeps its proportions.
    h.unit_us_sum = 1e6 / SAMPLE_RATE / speed;
    for (double us : {250.0, 363.0, 408.0, 499.0, 771.0, 1199.0})
      h.add(us / speed);
    for (unsigned width : {0U, 300U, 390U, 600U, 900U, 1280U}) {
      const std::string svg = histogram_svg(h, width);
      const std::string wide = std::to_string(std::max(width, 300U)) + ".0";
      EXPECT_TRUE(
          svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + wide + "\""))
          << speed << " " << width;
      // The leading '>' ties each label to the start of a text element; without it "sync " would
      // also be found inside "longest bit / sync ".
      for (const char* label : {">shortest bit ", ">1 bit ", ">lead ", ">1 | 0 threshold ",
                                ">0 bit ", ">longest bit / sync ", ">sync "}) {
        const std::size_t at = svg.find(label);
        EXPECT_NE(at, std::string::npos) << label << " at " << width;
        // If the label is missing, at + 1 wraps to 0 and the search fails again, so an absent
        // label is reported once and not also as a duplicate.
        EXPECT_EQ(svg.find(label, at + 1), std::string::npos) << label << " twice at " << width;
      }
    }
  }
}

// One run of the scanner and what it must give. Both texts are compared as prefixes, so an empty
// out_start accepts any output.
struct CommandCase {
  std::vector<std::string> args;
  int status;
  std::string err_start;  // empty: nothing on standard error
  std::string out_start;
};

TEST(TapescanCommandLine, StatusAndMessages) {
  // In the case with tape.wav before absent.wav, the loop below also demands empty output: one
  // unreadable recording stops the run before the readable one is reported.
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
  // Present for every case, so a complaint about an option is not mistaken for one about a missing
  // recording.
  write_file(dir / "tape.wav", demo());
  for (const CommandCase& c : cases) {
    RunResult r = run_program(tapescan_exe(), c.args, {.cwd = dir.path()});
    std::string args;
    for (const auto& a : c.args)
      args += a + " ";
    EXPECT_EQ(r.status, c.status) << args;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << args << r.err;
    // A usage error is exactly one line on standard error and nothing on standard output. For
    // status 0 the prefix test alone would pass with an empty err_start, hence the separate check
    // that standard error is empty.
    if (c.status == 2) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << r.err;
      EXPECT_EQ(r.out, "") << args;
    } else {
      EXPECT_EQ(r.err, "") << args;
    }
    EXPECT_TRUE(r.out.starts_with(c.out_start)) << args << r.out;
  }
}

}  // namespace

namespace {

// The tests' exact decoder runs on the scanner's decoder, and still notices
// any sample the converter would not have written.
TEST(ExactTapeDecoder, AnyDeviationFromTheLayoutShows) {
  // The untouched recording has to pass first, or the errors expected below would prove nothing.
  EXPECT_EQ(decode_tvc_file(demo()).error, "");
  // Overwrites a single sample and keeps the length, so the layout around it stays where it was.
  struct Change {
    std::size_t at;  // sample index
    std::uint8_t value;
    const char* error;
  };
  // The error names the start of the element, not the altered sample. Lead pulses are 18 samples
  // long, so 44104 + 18 * 500 = 53104 starts the pulse that holds sample 53107. The 10240 lead
  // pulses take 184320 samples, which puts the sync at 228424.
  const std::vector<Change> changes = {
      {100, 129, "expected two opening silences at sample 0"},
      {44104 + 18 * 500 + 3, 247, "expected head block lead-in at sample 53104"},
      {44104 + 184320 + 30, 248, "expected head block sync at sample 228424"},
  };
  for (const Change& c : changes) {
    auto wav = demo();
    wav[WAV_HEADER_SIZE + c.at] = c.value;
    EXPECT_EQ(decode_tvc_file(wav).error, c.error) << c.at;
  }
  auto longer = demo();
  // Samples 0 to 440891 are the recording, so the extra one has index 440892, and even silence
  // there is refused.
  longer.push_back(SILENCE);
  set_sizes(longer);
  EXPECT_EQ(decode_tvc_file(longer).error, "expected the end of the recording at sample 440892");
}

}  // namespace

namespace {

TEST(TapescanReport, BlockWithoutItsStartBytesIsUnreadable) {
  // The data block's $6A (bits 0 1 0 1 0 1 1 0): its first 1 bit flipped.
  ScanResult scan = scan_file_bytes(demo());
  // Byte 1 of the block is the $6A. Its first bit is a 0, so one 0 pulse is skipped to reach the
  // 1; flipped, the byte reads $68.
  std::size_t at = WAV_HEADER_SIZE +
                   static_cast<std::size_t>(scan.files.at(0).data->byte_pos.at(1)) + BT0.size();
  TempDir dir;
  RunResult r = scan_wav(dir, flipped(demo(), at));
  EXPECT_EQ(r.status, 1);
  // The head block is good, so the file keeps its entry but has no data. The data block is listed
  // apart at its usual 5.803 s and counts as the one block with errors.
  EXPECT_NE(r.out.find("    CRC good\n"
                       "  data block: not found\n"
                       "  incomplete\n"
                       "\n"
                       "Unreadable block at 5.803 s: a sync pulse, but no block start\n"
                       "\n"
                       "1 file found, 0 intact, 1 block with errors\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
