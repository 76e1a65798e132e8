// Recordings reshaped as real captures are, each made from a converter
// recording: every file must still come back intact.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "format/cas_header.h"

#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/wav_signal.h"

namespace {

// A few sectors are enough to show each property; the last one is short.
constexpr std::size_t DATA_SIZE = 3000;

std::vector<std::uint8_t> DATA_OF(std::size_t N, unsigned SALT) {
  std::vector<std::uint8_t> d(N);
  for (std::size_t i = 0; i < N; ++i)
    d[i] = static_cast<std::uint8_t>((i * 7 + SALT) ^ (i >> 8));
  return d;
}

// The converter's recording of a file with this name and data.
Signal RECORDING(const std::string& NAME, const std::vector<std::uint8_t>& DATA) {
  TempDir dir;
  WRITE_FILE(dir / "in.cas", MAKE_CAS({.DATA = DATA}));
  RunResult r = RUN_PROGRAM(TAPETONE(), {"in.cas", NAME + ".wav"}, {.CWD = dir.path()});
  EXPECT_EQ(r.STATUS, 0);
  return FROM_CONVERTER_WAV(READ_FILE(dir / (NAME + ".wav")));
}

const Signal& FIRST() {
  static const Signal s = RECORDING("FIRST", DATA_OF(DATA_SIZE, 1));
  return s;
}

const Signal& SECOND() {
  static const Signal s = RECORDING("SECOND", DATA_OF(700, 2));
  return s;
}

struct Case {
  const char* NAME;
  std::function<std::vector<std::uint8_t>()> WAV;
  std::vector<std::string> FILES;  // CAS files expected back
  std::string SHOWN;               // a piece of the report that shows the change
};

std::vector<std::uint8_t> AS_16_BIT(const Signal& S) {
  return ENCODE_WAV(S, {});
}

const std::vector<Case>& CASES() {
  static const std::vector<Case> cases = {
      // The lowest rate read: a capture filtered below its Nyquist limit.
      {"Captured8000",
       [] { return AS_16_BIT(RESAMPLED(LOW_PASSED(LOW_PASSED(FIRST(), 3600), 3600), 8000)); },
       {"FIRST"},
       "8000 Hz"},
      {"Resampled11025",
       [] { return AS_16_BIT(RESAMPLED(FIRST(), 11025)); },
       {"FIRST"},
       "11025 Hz"},
      {"Resampled22050",
       [] { return AS_16_BIT(RESAMPLED(FIRST(), 22050)); },
       {"FIRST"},
       "22050 Hz"},
      {"Resampled48000",
       [] { return AS_16_BIT(RESAMPLED(FIRST(), 48000)); },
       {"FIRST"},
       "48000 Hz"},
      {"Resampled96000",
       [] { return AS_16_BIT(RESAMPLED(FIRST(), 96000)); },
       {"FIRST"},
       "96000 Hz"},
      {"SixteenBit", [] { return AS_16_BIT(FIRST()); }, {"FIRST"}, "16-bit PCM"},
      {"EightPercentSlow",
       [] { return AS_16_BIT(SPEED_CHANGED(FIRST(), 0.92)); },
       {"FIRST"},
       "speed 92.0 %"},
      {"EightPercentFast",
       [] { return AS_16_BIT(SPEED_CHANGED(FIRST(), 1.08)); },
       {"FIRST"},
       "speed 108.0 %"},
      // Beyond the margin of the bit threshold within the data block: read
      // only because the decoder follows the drift.
      {"SpeedDrifting",
       [] { return AS_16_BIT(SPEED_DRIFTING(FIRST(), 0.86, 1.14)); },
       {"FIRST"},
       "speed 97.3 % drifting to 112.5 %"},
      {"Inverted", [] { return AS_16_BIT(SCALED(FIRST(), -1)); }, {"FIRST"}, "inverted polarity"},
      {"DcOffset", [] { return AS_16_BIT(SCALED(FIRST(), 0.6f, 0.3f)); }, {"FIRST"}, "intact"},
      {"Noise20dB",
       [] { return AS_16_BIT(WITH_NOISE(SCALED(FIRST(), 0.7f), 20)); },
       {"FIRST"},
       "intact"},
      {"LowPass8kHz",
       [] { return AS_16_BIT(LOW_PASSED(SCALED(FIRST(), 0.8f), 8000)); },
       {"FIRST"},
       "intact"},
      {"TwoJoined",
       [] { return AS_16_BIT(JOINED(FIRST(), 1.5, SECOND())); },
       {"FIRST", "SECOND"},
       "File 2: \"SECOND\""},
  };
  return cases;
}

class Robustness : public testing::TestWithParam<std::size_t> {};

TEST_P(Robustness, EveryFileComesBackIntact) {
  const Case& c = CASES()[GetParam()];
  TempDir dir;
  WRITE_FILE(dir / "capture.wav", c.WAV());
  std::filesystem::create_directory(dir / "out");
  RunResult r = RUN_PROGRAM(TAPESCAN(), {"-o", "out", "capture.wav"}, {.CWD = dir.path()});
  EXPECT_EQ(r.STATUS, 0) << r.OUT << r.ERR;
  EXPECT_EQ(r.ERR, "");
  std::size_t n = c.FILES.size();
  std::string summary = std::to_string(n) + (n == 1 ? " file" : " files") + " found, " +
                        std::to_string(n) + " intact, 0 blocks with errors\n";
  EXPECT_TRUE(r.OUT.ends_with(summary)) << r.OUT;
  EXPECT_NE(r.OUT.find(c.SHOWN), std::string::npos) << r.OUT;
  for (const std::string& name : c.FILES) {
    auto cas = READ_FILE(dir / "out" / (name + ".cas"));
    auto data = name == "FIRST" ? DATA_OF(DATA_SIZE, 1) : DATA_OF(700, 2);
    ASSERT_EQ(cas.size(), CAS_HEADER_SIZE + data.size()) << name;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), cas.begin() + CAS_HEADER_SIZE)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, Robustness, testing::Range<std::size_t>(0, CASES().size()),
                         [](const testing::TestParamInfo<std::size_t>& I) {
                           return std::string(CASES()[I.param].NAME);
                         });

}  // namespace
