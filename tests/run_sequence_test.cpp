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

using namespace tapescan;
using namespace tapescan::test;

namespace {

namespace fs = std::filesystem;

// Compared whole with standard output, so a change to the program's usage text, even to a space or
// an empty line, must be made here too.
const std::string kUsage = crlf_lines({
    "TVC CAS file to WAV converter.",
    "USE: tapetone CAS-file WAV-file [-n]",
    "",
    "     CAS-file: TVC emulator file",
    "     Wav-file: destination file",
    "     -n : you can specify the filename stored in WAV",
    "",
});

// It has no line end, as the typed name follows on the same line. The tests look for it at the
// very start of the output, so nothing may be printed ahead of it.
const std::string kPrompt = "Please give the file name stored in the Wav file>";

TEST(Usage, FewerThanTwoArgumentsShowUsageAndTouchNothing) {
  // The element type is spelled out because nested braces alone give the loop no type to deduce.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, std::vector<std::string>{"game.cas"}}) {
    // A new directory for each argument list, so the emptiness check speaks of that run alone.
    // game.cas is not created: usage must come without the file being there.
    TempDir dir;
    RunResult r = run_program(tapetone_exe(), args, {.cwd = dir.path()});
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// WHAT becomes the end of the test's name, so it must be unique and of letters and digits. ARGS
// needs at least the WAV path, which the test reads back.
struct NameCase {
  const char* what;
  std::vector<std::string> args;  // after game.cas
  // An empty string is input that ends at once, which is not the same as no value.
  std::optional<std::string> input;
  std::string name;
};

class TapeName : public ::testing::TestWithParam<NameCase> {};

// The name is checked twice, in the program's log and in the WAV decoded again, so the two cannot
// drift apart unnoticed.
TEST_P(TapeName, IsRecordedAsChosen) {
  const NameCase& c = GetParam();
  TempDir dir;
  // Two of the cases write their WAV in here.
  fs::create_directory(dir / "tapes");
  write_file(dir / "game.cas", make_cas({.data = index_bytes(10)}));
  std::vector<std::string> args{"game.cas"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r = run_program(tapetone_exe(), args, {.stdin_text = c.input, .cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  bool prompted = r.out.starts_with(kPrompt);
  // Only a "-n" straight after the WAV path prompts: with "-x" there, a later "-n" does nothing.
  // The size is tested first, as ARGS may hold the path alone.
  EXPECT_EQ(prompted, c.args.size() > 1 && c.args[1] == "-n");
  // The quotes and line ends make the match exact, so a name too long fails and an empty one is
  // still looked for.
  EXPECT_NE(r.out.find("\r\n- \"" + c.name + "\" - filename in wav\r\n"), std::string::npos)
      << r.out;
  DecodedFile f = decode_tvc_file(read_file(dir / c.args[0]));
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.name, c.name);
}

// Without "-n" the name is the WAV path less its last four characters, whatever they are:
// "tapes/ab.w" has ten, which leaves "tapes/". A typed name ends at CR, LF, Ctrl-Z or the end of
// input, and after 16 characters. The Ctrl-Z literal is in two pieces because "c" and "d" would
// otherwise be read as more hex digits.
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
    [](const auto& P) { return std::string(P.param.what); });

// Less ".wav" the name has 240 characters, two too many. 238 ($EE) with the head's 17 other bytes
// makes 255 ($FF), the most one byte can hold.
TEST(TapeName, LongWavNameIsCutTo238SoTheHeadFieldHoldsIt) {
  TempDir dir;
  write_file(dir / "game.cas", make_cas({.data = index_bytes(10)}));
  std::string wav = std::string(240, 'n') + ".wav";
  RunResult r = run_program(tapetone_exe(), {"game.cas", wav}, {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("- $FF - bytes in head\r\n- $EE - length of filename\r\n"),
            std::string::npos);
  DecodedFile f = decode_tvc_file(read_file(dir / wav));
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.name, std::string(238, 'n'));
}

// Three directories of 100 characters each, since file systems commonly limit a single name to
// 255.
TEST(Paths, LongerThan255CharactersAreUsedWhole) {
  TempDir dir;
  fs::path deep = dir.path();
  for (int i = 0; i < 3; ++i)
    deep /= std::string(100, static_cast<char>('a' + i));
  fs::create_directories(deep);
  fs::path cas = deep / "game.cas";
  fs::path wav = deep / "out.wav";
  write_file(cas, make_cas({.data = index_bytes(300)}));
  // Makes sure the path is long enough for the test to mean anything.
  ASSERT_GT(wav.string().size(), 300u);
  RunResult r = run_program(tapetone_exe(), {cas.string(), wav.string()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(decode_tvc_file(read_file(wav)).data, index_bytes(300));
}

TEST(ExitStatus, GoodConversionIsZeroAndWrongIdentificationIsOne) {
  TempDir dir;
  write_file(dir / "good.cas", make_cas({.data = index_bytes(20)}));
  // Differs from good.cas in its identification byte alone, so the status can come from nothing
  // else.
  write_file(dir / "bad.cas", make_cas({.data = index_bytes(20), .id = 0x12}));
  RunResult good = run_program(tapetone_exe(), {"good.cas", "good.wav"}, {.cwd = dir.path()});
  RunResult bad = run_program(tapetone_exe(), {"bad.cas", "bad.wav"}, {.cwd = dir.path()});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.out.starts_with("! File ID error\r\n"));
  // The run still goes to its end, banner included.
  EXPECT_TRUE(bad.out.ends_with("software that we have not on the website.\r\n"));
}

}  // namespace
