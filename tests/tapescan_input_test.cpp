// The WAV reader: every supported sample format and layout reads the same
// recording; malformed or unsupported files are one-line errors, status 2.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/bytes.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/wav_signal.h"

namespace {

const Signal& RECORDING() {
  static const Signal s = [] {
    TempDir dir;
    WRITE_FILE(dir / "in.cas", MAKE_CAS({.DATA = INDEX_BYTES(600)}));
    RUN_PROGRAM(TAPETONE(), {"in.cas", "FMT.wav"}, {.CWD = dir.path()});
    return FROM_CONVERTER_WAV(READ_FILE(dir / "FMT.wav"));
  }();
  return s;
}

struct FormatCase {
  const char* NAME;
  WavLayout LAYOUT;
  std::vector<std::string> ARGS;
  std::string SHOWN;
};

TEST(TapescanInput, EverySampleFormatReads) {
  const Signal quieter = SCALED(RECORDING(), 0.5f);
  const std::vector<FormatCase> cases = {
      {"8-bit", {.FORMAT = SampleFormat::U8}, {}, "8-bit PCM, 1 channel,"},
      {"16-bit", {.FORMAT = SampleFormat::S16}, {}, "16-bit PCM, 1 channel,"},
      {"24-bit", {.FORMAT = SampleFormat::S24}, {}, "24-bit PCM, 1 channel,"},
      {"32-bit", {.FORMAT = SampleFormat::S32}, {}, "32-bit PCM, 1 channel,"},
      {"float", {.FORMAT = SampleFormat::F32}, {}, "32-bit float, 1 channel,"},
      {"extensible", {.FORMAT = SampleFormat::S24, .EXTENSIBLE = true}, {}, "24-bit PCM"},
      {"extensible float", {.FORMAT = SampleFormat::F32, .EXTENSIBLE = true}, {}, "32-bit float"},
      {"other chunk first", {.EXTRA_CHUNK = true}, {}, "16-bit PCM"},
      {"stereo, second channel",
       {.CHANNELS = 2, .CHANNEL = 1},
       {"--channel", "2"},
       "2 channels (reading channel 2)"},
      {"four channels, first", {.CHANNELS = 4, .CHANNEL = 0}, {}, "4 channels (reading channel 1)"},
  };
  TempDir dir;
  for (const FormatCase& c : cases) {
    WRITE_FILE(dir / "f.wav", ENCODE_WAV(quieter, c.LAYOUT));
    std::vector<std::string> args = c.ARGS;
    args.push_back("f.wav");
    RunResult r = RUN_PROGRAM(TAPESCAN(), args, {.CWD = dir.path()});
    EXPECT_EQ(r.STATUS, 0) << c.NAME << "\n" << r.OUT << r.ERR;
    EXPECT_NE(r.OUT.find(c.SHOWN), std::string::npos) << c.NAME << "\n" << r.OUT;
    EXPECT_TRUE(r.OUT.ends_with("1 file found, 1 intact, 0 blocks with errors\n")) << c.NAME;
  }
}

std::vector<std::uint8_t> WITH(std::vector<std::uint8_t> B, std::size_t AT,
                               std::vector<std::uint8_t> BYTES) {
  std::copy(BYTES.begin(), BYTES.end(), B.begin() + static_cast<std::ptrdiff_t>(AT));
  return B;
}

TEST(TapescanInput, BadFilesAreOneLineErrors) {
  Signal small{std::vector<float>(1000, 0.0f), 44100};
  const auto good = ENCODE_WAV(small, {.FORMAT = SampleFormat::U8});
  const auto text = std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'};
  struct BadCase {
    const char* NAME;
    std::vector<std::uint8_t> FILE;
    std::string MESSAGE;
  };
  const std::string unreadable = "not a recording libsndfile can read ";
  const std::vector<BadCase> cases = {
      {"empty", {}, unreadable + "(Format not recognised)"},
      {"text", text, unreadable + "(Format not recognised)"},
      {"compressed", WITH(good, 20, {2, 0}),
       unreadable + "(Error in ADPCM WAV file. Invalid bit width)"},
      {"truncated header", std::vector<std::uint8_t>(good.begin(), good.begin() + 30),
       unreadable + "(Error in WAV file. No 'data' chunk marker)"},
      {"no data chunk", std::vector<std::uint8_t>(good.begin(), good.begin() + 36),
       unreadable + "(Error in WAV file. No 'data' chunk marker)"},
      {"rate too low", WITH(good, 24, {0x3F, 0x1F, 0, 0}),
       "unsupported sample rate 7999 Hz (8000 Hz and up)"},
      {"no channels", WITH(good, 22, {0, 0}), unreadable + "(Channel count is zero)"},
  };
  TempDir dir;
  for (const BadCase& c : cases) {
    WRITE_FILE(dir / "bad.wav", c.FILE);
    RunResult r = RUN_PROGRAM(TAPESCAN(), {"bad.wav"}, {.CWD = dir.path()});
    EXPECT_EQ(r.STATUS, 2) << c.NAME;
    EXPECT_EQ(r.SIGNAL, 0) << c.NAME;
    EXPECT_EQ(r.ERR, "tapescan: bad.wav: " + c.MESSAGE + "\n") << c.NAME;
    EXPECT_EQ(r.OUT, "") << c.NAME;
  }
}

}  // namespace
