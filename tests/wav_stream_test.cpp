// The WAV header template, silences, lead and sync pulses, and the guarantee
// that whatever the console shows is already in the file.
#include <gtest/gtest.h>

#include <string>

#include "base/run_state.h"
#include "signal/wav_stream.h"
#include "tests/support/bytes.h"
#include "tests/support/stop_report.h"
#include "tests/support/stream_fixture.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

using Samples = std::vector<unsigned char>;

Samples repeat(std::span<const std::uint8_t> table, std::size_t times) {
  Samples s;
  for (std::size_t i = 0; i < times; ++i)
    s.insert(s.end(), table.begin(), table.end());
  return s;
}

TEST(WavHeader, TemplateIsPcm8BitMono44100WithEmptySizes) {
  // The explicit length 44 is needed because the literal is full of NUL bytes; without it the
  // string would end after RIFF. Numbers are little-endian: bytes 44 AC are 0xAC44, or 44100, and
  // they stand twice because one byte per sample makes the byte rate equal to the sample rate.
  const std::string expected(
      "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x44\xAC\0\0\x44\xAC\0\0\x01\0\x08\0data\0\0\0\0",
      44);
  EXPECT_EQ(std::string(WAVHEADER.begin(), WAVHEADER.end()), expected);
}

TEST(PulseTables, AreOnePeriodHighHalfFirst) {
  auto check = [](std::span<const std::uint8_t> table, std::size_t half) {
    // A failed ASSERT leaves only this lambda, so a table of the wrong size skips its own loop and
    // the other tables are still checked.
    ASSERT_EQ(table.size(), 2 * half);
    for (std::size_t i = 0; i < table.size(); ++i)
      EXPECT_EQ(table[i], i < half ? POS_PEAK : NEG_PEAK) << i;
  };
  check(BT1, 8);
  check(BT0, 11);
  check(PRE, 9);
  check(SYN, 17);
}

using WavStream = StreamTest;

TEST_F(WavStream, SilenceIs22052SamplesAndOneLine) {
  EXPECT_EQ(console_of(WRITE_TVC_SILENCE), "- writing 1 sec silence\r\n");
  EXPECT_EQ(samples(), Samples(22052, SILENCE));
  EXPECT_EQ(WRTCNT, 22052);
}

TEST_F(WavStream, SilenceDoesNothingAfterAnError) {
  PERR = 1;
  EXPECT_EQ(console_of(WRITE_TVC_SILENCE), "");
  EXPECT_TRUE(samples().empty());
  EXPECT_EQ(WRTCNT, 0);
}

TEST_F(WavStream, LeadPulsesPrintTheirCountAndIgnoreErrors) {
  PERR = 1;  // only silences look at the error counter
  std::string console = console_of([] {
    WRITE_TVC_HEADPRE();
    WRITE_TVC_DATAPRE();
    WRITE_TVC_AFTER();
    WRITE_PRE(0);
    WRITE_PRE(-3);
  });
  EXPECT_EQ(samples(), repeat(PRE, 10240 + 5120 + 5));
  // A PRE pulse is 18 samples, so 10240, 5120 and 5 pulses give these three terms; the counts 0
  // and -3 print a line but add nothing.
  EXPECT_EQ(WRTCNT, 184320 + 92160 + 90);
  EXPECT_EQ(
      console,
      crlf_lines({"- writing out 10240 intro/after pulses", "- writing out 5120 intro/after pulses",
                  "- writing out 5 intro/after pulses", "- writing out 0 intro/after pulses",
                  "- writing out -3 intro/after pulses"}));
}

TEST_F(WavStream, SyncIsOneSynPulseAndNoLine) {
  EXPECT_EQ(console_of(WRITE_TVC_SYNCRONE), "");
  EXPECT_EQ(samples(), repeat(SYN, 1));
  EXPECT_EQ(WRTCNT, 34);
}

TEST_F(WavStream, SamplesReachTheFileBeforeEveryConsoleLine) {
  console_of([] {
    WRITE_TVC_SYNCRONE();
    WRITE_TVC_AFTER();  // its line comes first, then its pulses
  });
  // The line of WRITE_TVC_AFTER pushed out the 34 sync samples; its own 5 * 18 = 90 samples stay
  // pending until the next line is printed.
  EXPECT_EQ(on_disk().size(), 34u);
  console_of([] { PRINT_LINE("x"); });
  EXPECT_EQ(on_disk().size(), 34u + 90u);
}

TEST_F(WavStream, CounterOverflowStopsWithError215AfterWritingPendingSamples) {
  auto overflow = [] {
    WRITE_TVC_SYNCRONE();
    // Leaves room for 20 more samples, fewer than the 34 of a sync pulse.
    WRTCNT = INT32_MAX - 20;
    WRITE_TVC_SYNCRONE();  // 20 + 34 does not fit
  };
  // The overflow runs in a child process, so its exit does not end the test, and the file it wrote
  // can be read afterwards.
  EXPECT_EXIT(overflow(), ::testing::ExitedWithCode(215), stop_report_start(215));
  // The stop wrote out what was gathered: both pulses, the second counted
  // as it was appended.
  EXPECT_EQ(on_disk(), repeat(SYN, 2));
}

}  // namespace
