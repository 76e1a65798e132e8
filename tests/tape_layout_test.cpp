// Whole conversions of every shape of data: the sectors on tape, the data
// that decodes back, and the sizes that cannot be put on tape.
#include <gtest/gtest.h>

#include "format/cas_header.h"
#include "signal/wav_stream.h"

#include "tests/support/bytes.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/stop_report.h"
#include "tests/support/tape_decoder.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

struct Converted {
  RunResult run;
  std::vector<unsigned char> wav;
  bool no_space_past_end = false;  // the WAV holds no disk space beyond its bytes
};

Converted convert(const std::vector<std::uint8_t>& cas) {
  TempDir dir;
  write_file(dir / "in.cas", cas);
  RunResult r = run_program(tapetone_exe(), {"in.cas", "DEMO.wav"}, {.cwd = dir.path()});
  return {r, read_file(dir / "DEMO.wav"), holds_no_space_past_end(dir / "DEMO.wav")};
}

bool has_line(const std::string& out, const std::string& line) {
  return ("\r\n" + out).find("\r\n" + line + "\r\n") != std::string::npos;
}

class DataSize : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DataSize, DecodesBackToExactlyTheDataInWholeSectors) {
  const std::size_t size = GetParam();
  std::vector<std::uint8_t> data = index_bytes(size);
  for (auto& b : data)
    b = static_cast<std::uint8_t>(b * 7 + 3);  // not the sector offsets
  Converted c = convert(make_cas({.data = data}));
  ASSERT_EQ(c.run.status, 0) << c.run.out << c.run.err;
  EXPECT_TRUE(c.no_space_past_end);

  DecodedFile f = decode_tvc_file(c.wav);
  ASSERT_EQ(f.error, "");
  EXPECT_TRUE(f.head_crc_ok);
  EXPECT_EQ(f.length, size);
  EXPECT_EQ(f.data, data);
  const std::size_t sectors = (size + 255) / 256;
  ASSERT_EQ(f.sectors.size(), sectors);
  if (sectors == 0) {
    EXPECT_TRUE(f.data_head.empty());
    EXPECT_TRUE(has_line(c.run.out, "- no data bytes, no data block"));
  } else {
    EXPECT_EQ(f.data_head.back(), sectors);
  }
  for (std::size_t i = 0; i < sectors; ++i) {
    const DecodedSector& s = f.sectors[i];
    bool last = i + 1 == sectors;
    std::size_t count = last ? size - 256 * i : 256;
    EXPECT_EQ(s.number, i + 1);
    EXPECT_EQ(s.size_byte, count % 256) << "sector " << i + 1;
    EXPECT_EQ(s.data.size(), count);
    EXPECT_EQ(s.end_flag, last ? 0xFF : 0x00) << "sector " << i + 1;
    EXPECT_TRUE(s.crc_ok) << "sector " << i + 1;
  }
  char closing[64];
  std::snprintf(closing, sizeof closing, "FILE write done. ($%02zX (%zu) sectors)", sectors,
                sectors);
  EXPECT_TRUE(has_line(c.run.out, closing)) << c.run.out;
  EXPECT_EQ(c.wav.size(), WAV_HEADER_SIZE + l_e32(c.wav, DATA_SIZE_OFFSET));
  EXPECT_EQ(l_e32(c.wav, RIFF_SIZE_OFFSET), l_e32(c.wav, DATA_SIZE_OFFSET) + RIFF_SIZE_EXTRA);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DataSize,
                         ::testing::Values(0, 1, 255, 256, 257, 300, 512, 513, 65279),
                         [](const auto& INFO) { return "Bytes" + std::to_string(INFO.param); });

TEST(SectorLines, NameTheLastSectorForEveryShape) {
  struct Case {
    std::size_t size;
    std::vector<std::string> lines;
  };
  for (const Case& c : std::vector<Case>{
           {100, {"- $01 last, not full length data sector writing."}},
           {256, {"- $01 last, full length data sector writing."}},
           {513,
            {"- $01 data sector writing.", "- $02 data sector writing.",
             "- $03 last, not full length data sector writing."}},
           {768,
            {"- $01 data sector writing.", "- $02 data sector writing.",
             "- $03 last, full length data sector writing."}},
       }) {
    Converted run = convert(make_cas({.data = index_bytes(c.size)}));
    std::string expected = crlf_lines({"", "= data sectors ="}) + crlf_lines(c.lines) +
                           "- writing out 5 intro/after pulses\r\n";
    EXPECT_NE(run.run.out.find(expected), std::string::npos) << c.size << "\n" << run.run.out;
  }
}

TEST(TooLarge, SizesFrom65280AreRefusedWithoutWritingABlock) {
  for (std::size_t size : {65280u, 65521u, 65535u}) {
    Converted c = convert(make_cas({.data = index_bytes(size)}));
    EXPECT_EQ(c.run.status, 1) << size;
    EXPECT_TRUE(c.run.out.ends_with(
        "- Autostart byte stored in CAS header: $00\r\n! File too large: " + std::to_string(size) +
        " data bytes, at most 65279 fit on tape\r\n"))
        << c.run.out;
    EXPECT_EQ(c.wav.size(), WAV_HEADER_SIZE);
    EXPECT_TRUE(c.no_space_past_end) << size;
    EXPECT_EQ(c.run.err, "");
  }
}

// A file that ends before the data it announces stops with error 100.
TEST(ShortFile, StopsWithError100WherTheBytesRunOut) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> cas;
    std::string last_line;
  };
  auto full = make_cas({.data = index_bytes(300)});
  auto cut = [&](std::size_t n) {
    return std::vector<std::uint8_t>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
  };
  auto oversized = make_cas({.data = index_bytes(65279), .total = CAS_HEADER_SIZE + 65535});
  std::vector<Case> cases = {
      {"empty", {}, ""},
      {"in the sizes", cut(4), ""},
      {"in the unused header", cut(100), "- Size stored at the start of CAS file: 444"},
      {"before the autostart byte", cut(CAS_AT_AUTOSTART),
       "- Casette size stored in CAS header: $0000 (0)"},
      {"in the data", cut(443), "- Autostart byte stored in CAS header: $00"},
      {"total wrapped below the header", make_cas({.data = index_bytes(300), .total = 100}),
       "- Autostart byte stored in CAS header: $00"},
      {"too large and too short", oversized, "- Autostart byte stored in CAS header: $00"},
  };
  for (const Case& c : cases) {
    Converted run = convert(c.cas);
    EXPECT_EQ(run.run.status, 100) << c.what;
    EXPECT_TRUE(is_stop_report(run.run.err, 100)) << c.what;
    std::string tail = c.last_line.empty() ? "" : c.last_line + "\r\n";
    EXPECT_TRUE(run.run.out.ends_with(tail)) << c.what << "\n" << run.run.out;
    EXPECT_EQ(run.wav.size(), WAV_HEADER_SIZE) << c.what;
    EXPECT_TRUE(run.no_space_past_end) << c.what;
  }
}

TEST(SizeArithmetic, TotalsAreTakenModulo65536) {
  // 3 blocks and 44: a total of 428, 284 data bytes.
  Converted c = convert(make_cas({.data = index_bytes(284)}));
  EXPECT_TRUE(c.run.out.starts_with(crlf_lines({
      "- Size stored at the start of CAS file: 428",
      "- File size stored at the head of the CAS file: $01AC (428)",
      "- Tape data bytes in CAS file, without header (-$90): $011C (284)",
  })));
  // A total below the header wraps round.
  c = convert(make_cas({.data = {}, .total = 100}));
  EXPECT_TRUE(
      has_line(c.run.out, "- Tape data bytes in CAS file, without header (-$90): $FFD4 (65492)"));
  // 65,780 is taken as 244: 100 data bytes, the rest of the file is ignored.
  auto data = index_bytes(65636);
  c = convert(make_cas({.data = data, .total = 65780}));
  ASSERT_EQ(c.run.status, 0);
  EXPECT_TRUE(c.run.out.starts_with("- Size stored at the start of CAS file: 244\r\n"));
  EXPECT_EQ(decode_tvc_file(c.wav).data, index_bytes(100));
}

TEST(HeaderFields, TypeSizeWordAndAutostartAreReportedOnlyTypeIsRecorded) {
  Converted c = convert(
      make_cas({.data = index_bytes(5), .type = 0x02, .size_word = 0xBEEF, .autostart = 0x00}));
  EXPECT_TRUE(has_line(c.run.out, "- Casette type stored in CAS header: $02"));
  EXPECT_TRUE(has_line(c.run.out, "- Casette size stored in CAS header: $BEEF (48879)"));
  DecodedFile f = decode_tvc_file(c.wav);
  EXPECT_EQ(f.type, 0x02);
  EXPECT_EQ(f.length, 5);
}

TEST(WrongIdentification, LeavesOutSilencesAndSectorsButRunsToTheEnd) {
  Converted c = convert(make_cas({.data = index_bytes(700), .id = 0x00}));
  ASSERT_EQ(c.wav.size(), WAV_HEADER_SIZE + 283020u);
  EXPECT_EQ(c.run.status, 1);
  EXPECT_TRUE(
      c.run.out.starts_with("! File ID error\r\n- Size stored at the start of CAS file: 844\r\n"));
  EXPECT_EQ(c.run.out.find("silence"), std::string::npos);
  for (const char* line : {"- $01 data sector writing.", "- $02 data sector writing.",
                           "- $03 last, not full length data sector writing.",
                           "FILE write done. ($03 (3) sectors)", "Writed pulses:283020"})
    EXPECT_TRUE(has_line(c.run.out, line)) << line;
  // No silence at all: the head block's lead-out runs straight into the data lead-in.
  EXPECT_EQ(std::count(c.wav.begin() + WAV_HEADER_SIZE, c.wav.end(), SILENCE), 0);
}

}  // namespace
