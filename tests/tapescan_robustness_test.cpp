// Recordings reshaped as real captures are, each made from a converter
// recording, and degraded as a cassette path degrades them: every file must
// still come back intact.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "format/cas_header.h"

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_conditions.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

struct Case {
  const char* name;
  std::function<std::vector<std::uint8_t>()> bytes;  // of the capture's file
  std::vector<std::string> files;                    // CAS files expected back
  std::string shown;                                 // a piece of the report that shows the change
  std::string file = "capture.wav";                  // its name tells the container
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      // The lowest rate read: a capture filtered below its Nyquist limit.
      {"Captured8000",
       [] { return as_16_bit(resampled(low_passed(low_passed(first(), 3600), 3600), 8000)); },
       {"FIRST"},
       "8000 Hz"},
      // Off a line, then filtered below its Nyquist limit: a sample near
      // zero between two of a half's one or two is no silence.
      {"LineCaptured8000",
       [] {
         return as_16_bit(resampled(
             low_passed(low_passed(over_channel(first(), 300, 5000, 30), 3600), 3600), 8000));
       },
       {"FIRST"},
       "8000 Hz"},
      {"Resampled11025",
       [] { return as_16_bit(resampled(first(), 11025)); },
       {"FIRST"},
       "11025 Hz"},
      {"Resampled22050",
       [] { return as_16_bit(resampled(first(), 22050)); },
       {"FIRST"},
       "22050 Hz"},
      {"Resampled48000",
       [] { return as_16_bit(resampled(first(), 48000)); },
       {"FIRST"},
       "48000 Hz"},
      {"Resampled96000",
       [] { return as_16_bit(resampled(first(), 96000)); },
       {"FIRST"},
       "96000 Hz"},
      // A studio interface's rate at which the decoder's pieces are 64
      // samples, a whole word of crossing bits; with noise, so that some
      // crossing falls on a piece's last sample.
      {"Resampled352800",
       [] { return as_16_bit(resampled(with_noise(scaled(first(), 0.7f), 30), 352800)); },
       {"FIRST"},
       "352800 Hz"},
      {"SixteenBit", [] { return as_16_bit(first()); }, {"FIRST"}, "16-bit PCM"},
      {"EightPercentSlow",
       [] { return as_16_bit(speed_changed(first(), 0.92)); },
       {"FIRST"},
       "speed 92.0 %"},
      {"EightPercentFast",
       [] { return as_16_bit(speed_changed(first(), 1.08)); },
       {"FIRST"},
       "speed 108.0 %"},
      // Beyond the margin of the bit threshold within the data block: read
      // only because the decoder follows the drift.
      {"SpeedDrifting",
       [] { return as_16_bit(speed_drifting(first(), 0.86, 1.14)); },
       {"FIRST"},
       "speed 97.3 % drifting to 112.5 %"},
      {"Inverted", [] { return as_16_bit(scaled(first(), -1)); }, {"FIRST"}, "inverted polarity"},
      {"DcOffset", [] { return as_16_bit(scaled(first(), 0.6f, 0.3f)); }, {"FIRST"}, "intact"},
      {"Noise20dB",
       [] { return as_16_bit(with_noise(scaled(first(), 0.7f), 20)); },
       {"FIRST"},
       "intact"},
      {"LowPass8kHz",
       [] { return as_16_bit(low_passed(scaled(first(), 0.8f), 8000)); },
       {"FIRST"},
       "intact"},
      {"TwoJoined",
       [] { return as_16_bit(joined(first(), 1.5, second())); },
       {"FIRST", "SECOND"},
       "File 2: \"SECOND\""},
      // What a cassette path does, at severities a worn drive or a poor line
      // reaches; the harshest of each on the larger file, a middle one also
      // on the smaller, whose few seconds meet only part of a slow swing.
      {"Wow2Percent", [] { return as_16_bit(wowed(first(), 2)); }, {"FIRST"}, "intact"},
      {"Wow4Percent", [] { return as_16_bit(wowed(first(), 4)); }, {"FIRST"}, "intact"},
      {"Wow4PercentSmall", [] { return as_16_bit(wowed(second(), 4)); }, {"SECOND"}, "intact"},
      {"Wow6Percent", [] { return as_16_bit(wowed(first(), 6)); }, {"FIRST"}, "intact"},
      {"Wow8Percent", [] { return as_16_bit(wowed(first(), 8)); }, {"FIRST"}, "intact"},
      {"Flutter1Percent", [] { return as_16_bit(fluttered(first(), 1)); }, {"FIRST"}, "intact"},
      {"Flutter2Percent", [] { return as_16_bit(fluttered(first(), 2)); }, {"FIRST"}, "intact"},
      {"Flutter3Percent", [] { return as_16_bit(fluttered(first(), 3)); }, {"FIRST"}, "intact"},
      // Beyond the lead's mean and the slow drift: read only because the
      // lead is judged, and the threshold set, by a speed that follows the
      // swing.
      {"Flutter8Percent", [] { return as_16_bit(fluttered(first(), 8)); }, {"FIRST"}, "intact"},
      {"Flutter12Percent", [] { return as_16_bit(fluttered(first(), 12)); }, {"FIRST"}, "intact"},
      {"Flutter12PercentSmall",
       [] { return as_16_bit(fluttered(second(), 12)); },
       {"SECOND"},
       "intact"},
      {"Hum1Times", [] { return as_16_bit(humming(first(), 1)); }, {"FIRST"}, "intact"},
      {"Hum2Times", [] { return as_16_bit(humming(first(), 2)); }, {"FIRST"}, "intact"},
      {"Hum4Times", [] { return as_16_bit(humming(first(), 4)); }, {"FIRST"}, "intact"},
      // The signal at a 72nd of full scale under the hum: read because the
      // band filter's second pass takes what its first leaves at 150 Hz.
      {"Hum64Times", [] { return as_16_bit(humming(first(), 64)); }, {"FIRST"}, "intact"},
      {"Hum64TimesLater",
       [] { return as_16_bit(humming(later(first(), 5), 64)); },
       {"FIRST"},
       "intact"},
      {"Dropout20dB30ms",
       [] { return as_16_bit(dropping_out(first(), -20, 0.030)); },
       {"FIRST"},
       "intact"},
      {"Dropout30dB30ms",
       [] { return as_16_bit(dropping_out(first(), -30, 0.030)); },
       {"FIRST"},
       "intact"},
      {"Dropout30dB30msSmall",
       [] { return as_16_bit(dropping_out(second(), -30, 0.030)); },
       {"SECOND"},
       "intact"},
      {"Dropout40dB10ms",
       [] { return as_16_bit(dropping_out(first(), -40, 0.010)); },
       {"FIRST"},
       "intact"},
      // A few steps of 16 bits inside the dropout, its filtered level dipping
      // below what the least hysteresis would follow: still no silence.
      {"Dropout60dB30ms",
       [] { return as_16_bit(dropping_out(first(), -60, 0.030)); },
       {"FIRST"},
       "intact"},
      {"Dropout60dB30msSmall",
       [] { return as_16_bit(dropping_out(second(), -60, 0.030)); },
       {"SECOND"},
       "intact"},
      {"Level50dBFS", [] { return as_16_bit(at_level(first(), -50)); }, {"FIRST"}, "intact"},
      {"Level60dBFS", [] { return as_16_bit(at_level(first(), -60)); }, {"FIRST"}, "intact"},
      {"HighPass1500", [] { return as_16_bit(coupled(first(), 1500)); }, {"FIRST"}, "intact"},
      {"Channel300To5000At12dB",
       [] { return as_16_bit(over_channel(first(), 300, 5000, 12)); },
       {"FIRST"},
       "intact"},
      {"Channel300To5000At12dBSmall",
       [] { return as_16_bit(over_channel(second(), 300, 5000, 12)); },
       {"SECOND"},
       "intact"},
      {"Channel300To5000At9dB",
       [] { return as_16_bit(over_channel(first(), 300, 5000, 9)); },
       {"FIRST"},
       // The first reading has 6 sectors bad here.
       "read a second time, through a steeper low-pass"},
      // Read where the second reading weighs the bits in doubt by their
      // samples too, at this start.
      {"Channel300To5000At8dBLater",
       [] { return as_16_bit(over_channel(later(first(), 5), 300, 5000, 8)); },
       {"FIRST"},
       "read a second time, through a steeper low-pass"},
      // The same upside down: the bits are weighed with the block's sign.
      {"Channel300To5000At8dBLaterInverted",
       [] { return as_16_bit(scaled(over_channel(later(first(), 5), 300, 5000, 8), -1)); },
       {"FIRST"},
       "read a second time, through a steeper low-pass"},
      {"Channel500To3500At12dB",
       [] { return as_16_bit(over_channel(first(), 500, 3500, 12)); },
       {"FIRST"},
       "intact"},
      // Read by the second reading's band, which takes the line's noise
      // from 500 Hz up to the sync's frequency.
      {"Channel500To3500At11dB",
       [] { return as_16_bit(over_channel(first(), 500, 3500, 11)); },
       {"FIRST"},
       "read a second time, through a steeper low-pass"},
      // Started 3 samples later, the sync's long pulse carried the first
      // bit past a bit's length.
      {"Channel500To3500At20dBLater",
       [] { return as_16_bit(over_channel(later(first(), 3), 500, 3500, 20)); },
       {"FIRST"},
       "intact"},
      {"ClippedWithOffset",
       [] { return as_16_bit(overdriven(first(), 1.5)); },
       {"FIRST"},
       "intact"},
      {"Mp3At64k", [] { return as_m_p3(first(), 64); }, {"FIRST"}, "A lossy copy", "capture.mp3"},
      {"VorbisQ1", [] { return as_vorbis(first(), 1); }, {"FIRST"}, "A lossy copy", "capture.ogg"},
      // The codec's ripple in the gap before the data block passed for a
      // lead: here a stray unreadable block, at other starts the data lost.
      {"Mp3At128k", [] { return as_m_p3(first(), 128); }, {"FIRST"}, "A lossy copy", "capture.mp3"},
  };
  return kCases;
}

class Robustness : public testing::TestWithParam<std::size_t> {};

TEST_P(Robustness, EveryFileComesBackIntact) {
  const Case& c = cases()[GetParam()];
  TempDir dir;
  write_file(dir / c.file, c.bytes());
  std::filesystem::create_directory(dir / "out");
  RunResult r = run_program(tapescan_exe(), {"-o", "out", c.file}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  std::size_t n = c.files.size();
  // Intact, perhaps after weak bits were repaired by the CRC.
  std::string summary = std::to_string(n) + (n == 1 ? " file" : " files") + " found, " +
                        std::to_string(n) + " intact";
  EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(", 0 blocks with errors\n")) << r.out;
  EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
  for (const std::string& name : c.files) {
    auto cas = read_file(dir / "out" / (name + ".cas"));
    auto data = name == "FIRST" ? first_data() : second_data();
    ASSERT_EQ(cas.size(), CAS_HEADER_SIZE + data.size()) << name;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), cas.begin() + CAS_HEADER_SIZE)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, Robustness, testing::Range<std::size_t>(0, cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& I) {
                           return std::string(cases()[I.param].name);
                         });

}  // namespace
