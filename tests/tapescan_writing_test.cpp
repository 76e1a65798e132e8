// Recovered files written safely: through a temporary file renamed into
// place, never through what is already in the output directory (a symbolic
// link, a hard link, a FIFO), names no longer than every file system takes,
// and every failed write one line on standard error with status 2.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "scan/cas_writer.h"
#include "tests/support/bytes.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/wav_signal.h"

namespace {

namespace fs = std::filesystem;

// The converter's recording of 300 bytes under the tape name NAME.
Signal RECORDED(const std::string& NAME) {
  // The converter runs inside this directory, so both arguments are plain relative names. The
  // output file's stem is what becomes the tape name, which is why NAME goes there and the input's
  // name does not matter.
  TempDir dir;
  WRITE_FILE(dir / "in.cas", MAKE_CAS({.DATA = INDEX_BYTES(300)}));
  RunResult r = RUN_PROGRAM(TAPETONE(), {"in.cas", NAME + ".wav"}, {.CWD = dir.path()});
  // A fatal ASSERT cannot be used in a function that returns a value, so a failed conversion is
  // reported here and the function still goes on to read the file.
  EXPECT_EQ(r.STATUS, 0) << r.ERR;
  return FROM_CONVERTER_WAV(READ_FILE(dir / (NAME + ".wav")));
}

// The recording is made on the first call and kept for the whole test program, so the many runs
// below share one converter run. Callers get a reference and must not change it.
const std::vector<std::uint8_t>& DEMO_WAV() {
  static const auto wav = ENCODE_WAV(RECORDED("DEMO"), {.FORMAT = SampleFormat::U8});
  return wav;
}

// Contents of the file that the links in out/ lead to. They are compared after every run, and at
// four bytes they cannot be mistaken for a 444-byte CAS file.
const std::vector<unsigned char> KEEP = {'k', 'e', 'e', 'p'};

// True for a regular file of 144 header bytes plus the 300 data bytes. symlink_status does not
// follow links, so a link to such a file fails. The type is tested first because reading a FIFO
// that has no writer would block.
bool IS_CAS(const fs::path& P) {
  return fs::is_regular_file(fs::symlink_status(P)) && READ_FILE(P).size() == 444;
}

struct PlaceCase {
  const char* NAME;
  // DIR is the run's top directory, not out/ itself. The target file and out/ already exist when
  // this is called.
  std::function<void(const fs::path& DIR)> PREPARE;  // what is in out/ beforehand
  // Placed between "-o out" and the recording's name on the command line.
  std::vector<std::string> ARGS;
  int STATUS;
  // Searched for anywhere in standard output, whereas ERR must equal the whole of standard error,
  // so an empty ERR demands silence there.
  std::string WRITTEN;  // the report's line, or its failure
  std::string ERR;
  std::function<void(const fs::path& DIR)> CHECK;  // what is left
};

// Each case puts something at out/DEMO.cas, the name the scanner would pick first, and then runs
// it with or without -f. The link text "../target" is resolved from out/, so it leads to the
// target file beside that directory.
TEST(TapescanWriting, NothingInTheDirectoryIsWrittenThrough) {
  const std::vector<PlaceCase> cases = {
      {"a symbolic link stays, the file gets the next name",
       [](auto& D) { fs::create_symlink("../target", D / "out" / "DEMO.cas"); },
       {},
       0,
       "  written to DEMO-2.cas\n",
       "",
       [](auto& D) {
         EXPECT_TRUE(fs::is_symlink(D / "out" / "DEMO.cas"));
         EXPECT_TRUE(IS_CAS(D / "out" / "DEMO-2.cas"));
       }},
      {"-f replaces a symbolic link, not what it leads to",
       [](auto& D) { fs::create_symlink("../target", D / "out" / "DEMO.cas"); },
       {"-f"},
       0,
       "  written to DEMO.cas\n",
       "",
       [](auto& D) { EXPECT_TRUE(IS_CAS(D / "out" / "DEMO.cas")); }},
      {"-f replaces a hard link, not the other name's bytes",
       [](auto& D) { fs::create_hard_link(D / "target", D / "out" / "DEMO.cas"); },
       {"-f"},
       0,
       "  written to DEMO.cas\n",
       "",
       [](auto& D) { EXPECT_TRUE(IS_CAS(D / "out" / "DEMO.cas")); }},
      {"a FIFO stays, the file gets the next name",
       [](auto& D) { ASSERT_EQ(::mkfifo((D / "out" / "DEMO.cas").c_str(), 0666), 0); },
       {},
       0,
       "  written to DEMO-2.cas\n",
       "",
       [](auto& D) { EXPECT_TRUE(fs::is_fifo(D / "out" / "DEMO.cas")); }},
      {"-f replaces a FIFO without opening it",
       [](auto& D) { ASSERT_EQ(::mkfifo((D / "out" / "DEMO.cas").c_str(), 0666), 0); },
       {"-f"},
       0,
       "  written to DEMO.cas\n",
       "",
       [](auto& D) { EXPECT_TRUE(IS_CAS(D / "out" / "DEMO.cas")); }},
      {"-f cannot replace a directory",
       [](auto& D) { fs::create_directory(D / "out" / "DEMO.cas"); },
       {"-f"},
       2,
       "  not written: cannot write out/DEMO.cas: Is a directory\n",
       "tapescan: cannot write out/DEMO.cas: Is a directory\n",
       [](auto& D) { EXPECT_TRUE(fs::is_directory(D / "out" / "DEMO.cas")); }},
  };
  for (const PlaceCase& c : cases) {
    TempDir dir;
    // This has to come before PREPARE, since a hard link can only be made to a file that exists.
    WRITE_FILE(dir / "target", KEEP);
    WRITE_FILE(dir / "tape.wav", DEMO_WAV());
    fs::create_directory(dir / "out");
    // A failed ASSERT inside PREPARE leaves only that lambda. The failure is recorded, but the
    // case still runs.
    c.PREPARE(dir.path());
    std::vector<std::string> args = {"-o", "out"};
    args.insert(args.end(), c.ARGS.begin(), c.ARGS.end());
    args.push_back("tape.wav");
    // Running in the temporary directory keeps the output path relative, which is how the expected
    // messages spell it: out/DEMO.cas.
    RunResult r = RUN_PROGRAM(TAPESCAN(), args, {.CWD = dir.path()});
    EXPECT_EQ(r.STATUS, c.STATUS) << c.NAME << "\n" << r.OUT << r.ERR;
    EXPECT_NE(r.OUT.find(c.WRITTEN), std::string::npos) << c.NAME << "\n" << r.OUT;
    EXPECT_EQ(r.ERR, c.ERR) << c.NAME;
    // Catches a write that went through either kind of link, even where the report and status look
    // right.
    EXPECT_EQ(READ_FILE(dir / "target"), KEEP) << c.NAME;
    c.CHECK(dir.path());
    // No temporary file left behind.
    for (const auto& e : fs::directory_iterator(dir / "out"))
      EXPECT_NE(e.path().filename().string().rfind(".tapescan-", 0), 0u) << c.NAME << e.path();
  }
}

// The limit of 200 bytes lies below the 444 the file needs, so creating the file can succeed while
// writing it fails part way.
TEST(TapescanWriting, AFailedWriteLeavesNothingAndSaysSoOnce) {
  TempDir dir;
  WRITE_FILE(dir / "tape.wav", DEMO_WAV());
  fs::create_directory(dir / "out");
  // Room for less than the CAS file.
  RunResult r = RUN_PROGRAM(TAPESCAN(), {"-o", "out", "tape.wav"},
                            {.CWD = dir.path(), .FILE_SIZE_LIMIT = 200});
  EXPECT_EQ(r.STATUS, 2) << r.OUT;
  // The whole of standard error is compared, so a second message about the same failure would fail
  // here.
  EXPECT_EQ(r.ERR, "tapescan: cannot write out/DEMO.cas: File too large\n");
  EXPECT_NE(r.OUT.find("  not written: cannot write out/DEMO.cas: File too large\n"),
            std::string::npos)
      << r.OUT;
  // Neither a partial DEMO.cas nor the temporary file may remain.
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST(TapescanWriting, LongNamesAreCutAndKeepTheirClashSuffix) {
  std::string name(200, 'A');
  // A different first letter shows which end was cut: a name shortened at the front would begin
  // with A.
  name[0] = 'Z';
  Signal one = RECORDED(name);
  TempDir dir;
  // The same recording twice gives two files with one tape name, so the second needs a clash
  // suffix.
  WRITE_FILE(dir / "tape.wav", ENCODE_WAV(JOINED(one, 0.5, one), {.FORMAT = SampleFormat::U8}));
  fs::create_directory(dir / "out");
  RunResult r = RUN_PROGRAM(TAPESCAN(), {"-o", "out", "tape.wav"}, {.CWD = dir.path()});
  EXPECT_EQ(r.STATUS, 0) << r.OUT << r.ERR;
  // The extension takes 4 characters and "-2.cas" takes 6, so the second name gives up two more
  // letters of the tape name to stay within the same limit.
  std::string first = name.substr(0, MAX_FILE_NAME - 4) + ".cas";
  std::string second = name.substr(0, MAX_FILE_NAME - 6) + "-2.cas";
  EXPECT_NE(r.OUT.find("  written to " + first + "\n"), std::string::npos) << r.OUT;
  EXPECT_NE(r.OUT.find("  written to " + second + "\n"), std::string::npos) << r.OUT;
  // Also guards the test itself: if the limit rose above 204, substr would return all 200 letters
  // and the expected name would fall short of it.
  EXPECT_EQ(first.size(), MAX_FILE_NAME);
  EXPECT_EQ(second.size(), MAX_FILE_NAME);
  EXPECT_EQ(READ_FILE(dir / "out" / first).size(), 444u);
  EXPECT_EQ(READ_FILE(dir / "out" / second).size(), 444u);
}

}  // namespace
