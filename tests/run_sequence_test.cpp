// The command line through the real program: usage, the tape name, exit
// statuses, and paths used whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "tests/support/bytes.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_decoder.h"

namespace {

namespace fs = std::filesystem;

// Compared whole with the program's output, so wording, blank lines and line ends all count.
const std::string USAGE = CRLF_LINES({
    "TVC CAS file to WAV converter.",
    "USE: tapetone CAS-file WAV-file [-n]",
    "",
    "     CAS-file: TVC emulator file",
    "     Wav-file: destination file",
    "     -n : you can specify the filename stored in WAV",
    "",
});

// It has no line end: whatever the program prints next follows on the same line.
const std::string PROMPT = "Please give the file name stored in the Wav file>";

// The named game.cas is never created, yet no error is expected: the usage text comes before any
// look at the file. Status 0 is expected, though nothing was converted.
TEST(Usage, FewerThanTwoArgumentsShowUsageAndTouchNothing) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, std::vector<std::string>{"game.cas"}}) {
    TempDir dir;
    RunResult r = RUN_PROGRAM(TAPETONE(), args, {.CWD = dir.path()});
    EXPECT_EQ(r.OUT, USAGE);
    EXPECT_EQ(r.ERR, "");
    EXPECT_EQ(r.STATUS, 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

struct NameCase {
  const char* WHAT;
  // The first is the WAV path, which the test reads back, so each case needs at least one.
  std::vector<std::string> ARGS;  // after game.cas
  // Unset where a case gives no input; an empty string is input that ends at once.
  std::optional<std::string> INPUT;
  std::string NAME;
};

class TapeName : public ::testing::TestWithParam<NameCase> {};

TEST_P(TapeName, IsRecordedAsChosen) {
  const NameCase& c = GetParam();
  TempDir dir;
  // Some cases put their WAV file in here.
  fs::create_directory(dir / "tapes");
  WRITE_FILE(dir / "game.cas", MAKE_CAS({.DATA = INDEX_BYTES(10)}));
  std::vector<std::string> args{"game.cas"};
  args.insert(args.end(), c.ARGS.begin(), c.ARGS.end());
  RunResult r = RUN_PROGRAM(TAPETONE(), args, {.STDIN = c.INPUT, .CWD = dir.path()});
  ASSERT_EQ(r.STATUS, 0) << r.OUT << r.ERR;
  bool prompted = r.OUT.starts_with(PROMPT);
  // ARGS[1] is the program's third argument, as game.cas goes before it. Only an exact "-n" in
  // that place may bring the prompt.
  EXPECT_EQ(prompted, c.ARGS.size() > 1 && c.ARGS[1] == "-n");
  // The line ends on both sides make this match the whole log line, so a longer or shorter name
  // cannot pass.
  EXPECT_NE(r.OUT.find("\r\n- \"" + c.NAME + "\" - filename in wav\r\n"), std::string::npos)
      << r.OUT;
  // The name is also decoded from the WAV itself, so the log and the tape must agree.
  DecodedFile f = DECODE_TVC_FILE(READ_FILE(dir / c.ARGS[0]));
  EXPECT_EQ(f.ERROR, "");
  EXPECT_EQ(f.NAME, c.NAME);
}

// Without -n the name is the WAV path less its last four characters, whatever they are:
// "tapes/ab.w" leaves "tapes/", and "x.wa" leaves nothing. Cases that must not prompt still offer
// "IGNORED", which would turn up as the name if it were read. The Ctrl-Z string is in two pieces
// because \x would otherwise take the c and d after it as hex digits. WHAT becomes part of the
// test's name, so it must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TapeName,
    ::testing::Values(
        NameCase{"FromWavName", {"out.wav"}, std::nullopt, "out"},
        NameCase{"DirectoryPartKept", {"tapes/demo.wav"}, std::nullopt, "tapes/demo"},
        NameCase{"ExtensionNotExamined", {"tapes/ab.w"}, std::nullopt, "tapes/"},
        NameCase{"FourCharactersOrFewerGiveEmpty", {"x.wa"}, std::nullopt, ""},
        NameCase{"UpperCaseNIsNotTheOption", {"out.wav", "-N"}, "IGNORED\n", "out"},
        NameCase{"ArgumentsAfterTheThirdIgnored", {"out.wav", "-x", "-n"}, "IGNORED\n", "out"},
        NameCase{"TypedCutTo16", {"out.wav", "-n"}, "ABCDEFGHIJKLMNOPQRST\n", "ABCDEFGHIJKLMNOP"},
        NameCase{"TypedKeepsSpacesCaseAndTabs", {"out.wav", "-n"}, "a B\tc\r\nnext\r\n", "a B\tc"},
        NameCase{"TypedEndsAtLoneCr", {"out.wav", "-n"}, "abc\rdef\n", "abc"},
        NameCase{"TypedEndsAtCtrlZ",
                 {"out.wav", "-n"},
                 "ab\x1A"
                 "cd\n",
                 "ab"},
        NameCase{"TypedWithoutLineEnd", {"out.wav", "-n"}, "xyz", "xyz"},
        NameCase{"EndOfInputGivesEmpty", {"out.wav", "-n"}, "", ""},
        NameCase{"EmptyLineGivesEmpty", {"out.wav", "-n"}, "\n", ""}),
    [](const auto& P) { return std::string(P.param.WHAT); });

TEST(TapeName, LongWavNameIsCutTo238SoTheHeadFieldHoldsIt) {
  TempDir dir;
  WRITE_FILE(dir / "game.cas", MAKE_CAS({.DATA = INDEX_BYTES(10)}));
  // 244 characters, of which 240 remain without the last four, two more than fit. The log then
  // shows $EE, 238, for the name and $FF, 255, for the head: 17 bytes besides the name, and the
  // most one byte can count. The file on disk keeps its full name.
  std::string wav = std::string(240, 'n') + ".wav";
  RunResult r = RUN_PROGRAM(TAPETONE(), {"game.cas", wav}, {.CWD = dir.path()});
  ASSERT_EQ(r.STATUS, 0);
  EXPECT_NE(r.OUT.find("- $FF - bytes in head\r\n- $EE - length of filename\r\n"),
            std::string::npos);
  DecodedFile f = DECODE_TVC_FILE(READ_FILE(dir / wav));
  EXPECT_EQ(f.ERROR, "");
  EXPECT_EQ(f.NAME, std::string(238, 'n'));
}

// Three directories of 100 letters each take the path past 300 characters while every single part
// stays short enough for the file system. Reading the data back through the full path shows that
// the file was not made under a shortened one.
TEST(Paths, LongerThan255CharactersAreUsedWhole) {
  TempDir dir;
  fs::path deep = dir.path();
  for (int i = 0; i < 3; ++i)
    deep /= std::string(100, static_cast<char>('a' + i));
  fs::create_directories(deep);
  fs::path cas = deep / "game.cas";
  fs::path wav = deep / "out.wav";
  WRITE_FILE(cas, MAKE_CAS({.DATA = INDEX_BYTES(300)}));
  // Guards the test itself: with a shorter path it would pass without trying anything.
  ASSERT_GT(wav.string().size(), 300u);
  RunResult r = RUN_PROGRAM(TAPETONE(), {cas.string(), wav.string()});
  ASSERT_EQ(r.STATUS, 0) << r.OUT;
  EXPECT_EQ(DECODE_TVC_FILE(READ_FILE(wav)).DATA, INDEX_BYTES(300));
}

TEST(ExitStatus, GoodConversionIsZeroAndWrongIdentificationIsOne) {
  TempDir dir;
  WRITE_FILE(dir / "good.cas", MAKE_CAS({.DATA = INDEX_BYTES(20)}));
  // The same data as good.cas with only the identification changed, so the difference in status
  // comes from that alone.
  WRITE_FILE(dir / "bad.cas", MAKE_CAS({.DATA = INDEX_BYTES(20), .ID = 0x12}));
  RunResult good = RUN_PROGRAM(TAPETONE(), {"good.cas", "good.wav"}, {.CWD = dir.path()});
  RunResult bad = RUN_PROGRAM(TAPETONE(), {"bad.cas", "bad.wav"}, {.CWD = dir.path()});
  EXPECT_EQ(good.STATUS, 0);
  EXPECT_EQ(bad.STATUS, 1);
  EXPECT_TRUE(bad.OUT.starts_with("! File ID error\r\n"));
  // The run still goes to its end, banner included.
  EXPECT_TRUE(bad.OUT.ends_with("software that we have not on the website.\r\n"));
}

}  // namespace
