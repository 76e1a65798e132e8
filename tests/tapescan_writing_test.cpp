// Recovered files written safely: whole or not at all, even when a signal
// ends the run while it writes, never through what is already in the output
// directory (a symbolic link, a hard link, a FIFO), names no longer than
// every file system takes, and every failed write one line on standard error
// with status 2.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "scan/out/cas_writer.h"
#include "tests/support/bytes.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/wav_signal.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

namespace fs = std::filesystem;

// The converter's recording of 300 bytes under the tape name NAME.
Signal RECORDED(const std::string& NAME) {
  TempDir dir;
  write_file(dir / "in.cas", make_cas({.data = index_bytes(300)}));
  RunResult r = run_program(tapetone_exe(), {"in.cas", NAME + ".wav"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  return from_converter_wav(read_file(dir / (NAME + ".wav")));
}

const std::vector<std::uint8_t>& DEMO_WAV() {
  static const auto wav = encode_wav(RECORDED("DEMO"), {.format = SampleFormat::kU8});
  return wav;
}

const std::vector<unsigned char> KEEP = {'k', 'e', 'e', 'p'};

bool IS_CAS(const fs::path& P) {
  return fs::is_regular_file(fs::symlink_status(P)) && read_file(P).size() == 444;
}

struct PlaceCase {
  const char* NAME;
  std::function<void(const fs::path& DIR)> PREPARE;  // what is in out/ beforehand
  std::vector<std::string> ARGS;
  int STATUS;
  std::string WRITTEN;  // the report's line, or its failure
  std::string ERR;
  std::function<void(const fs::path& DIR)> CHECK;  // what is left
};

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
    write_file(dir / "target", KEEP);
    write_file(dir / "tape.wav", DEMO_WAV());
    fs::create_directory(dir / "out");
    c.PREPARE(dir.path());
    std::vector<std::string> args = {"-o", "out"};
    args.insert(args.end(), c.ARGS.begin(), c.ARGS.end());
    args.push_back("tape.wav");
    RunResult r = run_program(tapescan_exe(), args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, c.STATUS) << c.NAME << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.WRITTEN), std::string::npos) << c.NAME << "\n" << r.out;
    EXPECT_EQ(r.err, c.ERR) << c.NAME;
    EXPECT_EQ(read_file(dir / "target"), KEEP) << c.NAME;
    c.CHECK(dir.path());
    // No temporary file left behind.
    for (const auto& e : fs::directory_iterator(dir / "out"))
      EXPECT_NE(e.path().filename().string().rfind(".tapescan-", 0), 0u) << c.NAME << e.path();
  }
}

// The program run as a test runs it, or with unnamed files refused as a
// file system without them refuses them.
RunResult RUN_TAPESCAN(bool NO_UNNAMED_FILES, const std::vector<std::string>& ARGS,
                       const RunOptions& OPTIONS) {
  if (!NO_UNNAMED_FILES) return run_program(tapescan_exe(), ARGS, OPTIONS);
  std::vector<std::string> args = {std::string("LD_PRELOAD=") + TMPFILE_REFUSER, tapescan_exe()};
  args.insert(args.end(), ARGS.begin(), ARGS.end());
  return run_program(tool("env"), args, OPTIONS);
}

// The preloaded refuser cannot come before AddressSanitizer's runtime.
constexpr bool CAN_PRELOAD =
#if defined(__SANITIZE_ADDRESS__)
    false;
#else
    true;
#endif

// Whatever the directory holds after a run: no temporary file, and each
// file a whole CAS file of BYTES bytes or what was there before (KEPT).
void EXPECT_ONLY_WHOLE_FILES(const fs::path& DIR, std::size_t BYTES,
                             const std::vector<unsigned char>& KEPT = {}) {
  for (const auto& e : fs::directory_iterator(DIR)) {
    std::string name = e.path().filename().string();
    EXPECT_NE(name.rfind(".tapescan-", 0), 0u) << name;
    auto bytes = read_file(e.path());
    EXPECT_TRUE(bytes.size() == BYTES || (!KEPT.empty() && bytes == KEPT))
        << name << ": " << bytes.size() << " bytes";
  }
}

struct FailedWriteCase {
  const char* NAME;
  std::vector<std::string> ARGS;  // before the recording
  rlim_t FILE_SIZE_LIMIT;         // room for less than the file
  bool NO_UNNAMED_FILES;
  std::string ERR;
  std::string NOTE;  // the report's line, when it has one
};

TEST(TapescanWriting, AFailedWriteLeavesNothingAndSaysSoOnce) {
  const std::vector<FailedWriteCase> cases = {
      {"a CAS file",
       {"-o", "out"},
       200,
       false,
       "tapescan: cannot write out/DEMO.cas: File too large\n",
       "  not written: cannot write out/DEMO.cas: File too large\n"},
      {"a CAS file, no unnamed files",
       {"-o", "out"},
       200,
       true,
       "tapescan: cannot write out/DEMO.cas: File too large\n",
       "  not written: cannot write out/DEMO.cas: File too large\n"},
      {"the histogram, over one that was there",
       {"--histogram", "out/periods.svg"},
       2000,
       false,
       "tapescan: cannot write out/periods.svg: File too large\n",
       ""},
      {"the histogram, no unnamed files",
       {"--histogram", "out/periods.svg"},
       2000,
       true,
       "tapescan: cannot write out/periods.svg: File too large\n",
       ""},
  };
  for (const FailedWriteCase& c : cases) {
    if (c.NO_UNNAMED_FILES && !CAN_PRELOAD) continue;
    SCOPED_TRACE(c.NAME);
    TempDir dir;
    write_file(dir / "tape.wav", DEMO_WAV());
    fs::create_directory(dir / "out");
    write_file(dir / "out" / "periods.svg", KEEP);
    std::vector<std::string> args = c.ARGS;
    args.push_back("tape.wav");
    RunResult r = RUN_TAPESCAN(c.NO_UNNAMED_FILES, args,
                               {.cwd = dir.path(), .file_size_limit = c.FILE_SIZE_LIMIT});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.err, c.ERR);
    if (!c.NOTE.empty()) {
      EXPECT_NE(r.out.find(c.NOTE), std::string::npos) << r.out;
    }
    EXPECT_TRUE(r.out.ends_with(" 0 blocks with errors\n")) << r.out;
    // Only what was there before.
    EXPECT_EQ(read_file(dir / "out" / "periods.svg"), KEEP);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), 1);
  }
}

struct KilledCase {
  const char* NAME;
  int SIGNAL;
  bool STREAMED;          // from standard input, as it comes
  bool NO_UNNAMED_FILES;  // named temporary files, removed by the signal
  bool REPLACING;         // -f, with a file of the first name there before
};

// A signal the moment a file appears in the output directory, while the
// run goes on writing: whatever ends the run, nothing but whole files is
// left, and no name a file was being written under.
TEST(TapescanWriting, ASignalWhileWritingLeavesOnlyWholeFiles) {
  const std::vector<KilledCase> cases = {
      {"SIGKILL", SIGKILL, false, false, false},
      {"SIGKILL, as it comes", SIGKILL, true, false, false},
      {"SIGINT", SIGINT, false, false, false},
      {"SIGTERM, as it comes", SIGTERM, true, false, false},
      {"SIGINT, -f over a file", SIGINT, false, false, true},
      {"SIGINT, no unnamed files", SIGINT, false, true, false},
      {"SIGTERM, as it comes, no unnamed files", SIGTERM, true, true, false},
      {"SIGTERM, -f over a file, no unnamed files", SIGTERM, false, true, true},
      // Ctrl-C only ends the input there: the run ends as usual.
      {"SIGINT, as it comes, no unnamed files", SIGINT, true, true, false},
  };
  // Sixteen files: the run has long to go when the first is written.
  Signal files = RECORDED("DEMO");
  for (int i = 0; i < 4; ++i)
    files = joined(files, 0.5, files);
  const auto wav = encode_wav(files, {.format = SampleFormat::kU8});
  for (const KilledCase& c : cases) {
    if (c.NO_UNNAMED_FILES && !CAN_PRELOAD) continue;
    SCOPED_TRACE(c.NAME);
    TempDir dir;
    write_file(dir / "tape.wav", wav);
    fs::create_directory(dir / "out");
    if (c.REPLACING) write_file(dir / "out" / "DEMO.cas", KEEP);
    std::vector<std::string> args = {"-o", "out"};
    if (c.REPLACING) args.push_back("-f");
    args.push_back(c.STREAMED ? "-" : "tape.wav");
    RunOptions options{.signal = c.SIGNAL,
                       .signal_on_create_in = dir / "out",
                       .cwd = dir.path(),
                       .deadline = std::chrono::seconds(20)};
    if (c.STREAMED) options.stdin_text = std::string(wav.begin(), wav.end());
    RunResult r = RUN_TAPESCAN(c.NO_UNNAMED_FILES, args, options);
    EXPECT_FALSE(r.timed_out);
    if (c.SIGNAL == SIGINT && c.STREAMED) {
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find("\nInterrupted after "), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.signal, c.SIGNAL) << "ended by the signal, not first done: " << r.out;
    }
    EXPECT_ONLY_WHOLE_FILES(dir / "out", 444, c.REPLACING ? KEEP : std::vector<unsigned char>{});
  }
}

struct HistogramPlaceCase {
  const char* NAME;
  std::function<void(const fs::path& DIR)> PREPARE;
  std::function<void(const fs::path& DIR)> CHECK;
};

// The histogram replaces the name it is given, whole, never what that leads
// to; a device is written into, never replaced.
TEST(TapescanWriting, TheHistogramTakesItsNameWhole) {
  auto is_svg = [](const fs::path& P) {
    auto bytes = read_file(P);
    return fs::is_regular_file(fs::symlink_status(P)) &&
           std::string(bytes.begin(), bytes.end()).ends_with("</svg>\n");
  };
  const std::vector<HistogramPlaceCase> cases = {
      {"a file there before", [](auto& D) { write_file(D / "periods.svg", KEEP); },
       [&](auto& D) { EXPECT_TRUE(is_svg(D / "periods.svg")); }},
      {"a hard link", [](auto& D) { fs::create_hard_link(D / "target", D / "periods.svg"); },
       [&](auto& D) { EXPECT_TRUE(is_svg(D / "periods.svg")); }},
      {"a symbolic link", [](auto& D) { fs::create_symlink("target", D / "periods.svg"); },
       [&](auto& D) { EXPECT_TRUE(is_svg(D / "periods.svg")); }},
      {"a symbolic link to a device",
       [](auto& D) { fs::create_symlink("/dev/null", D / "periods.svg"); },
       [](auto& D) { EXPECT_EQ(fs::read_symlink(D / "periods.svg"), "/dev/null"); }},
  };
  for (const HistogramPlaceCase& c : cases) {
    SCOPED_TRACE(c.NAME);
    TempDir dir;
    write_file(dir / "target", KEEP);
    write_file(dir / "tape.wav", DEMO_WAV());
    c.PREPARE(dir.path());
    RunResult r = run_program(tapescan_exe(), {"--histogram", "periods.svg", "tape.wav"},
                              {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "target"), KEEP);
    c.CHECK(dir.path());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 3);
  }
}

TEST(TapescanWriting, LongNamesAreCutAndKeepTheirClashSuffix) {
  std::string name(200, 'A');
  name[0] = 'Z';
  Signal one = RECORDED(name);
  TempDir dir;
  write_file(dir / "tape.wav", encode_wav(joined(one, 0.5, one), {.format = SampleFormat::kU8}));
  fs::create_directory(dir / "out");
  RunResult r = run_program(tapescan_exe(), {"-o", "out", "tape.wav"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string first = name.substr(0, kMaxFileName - 4) + ".cas";
  std::string second = name.substr(0, kMaxFileName - 6) + "-2.cas";
  EXPECT_NE(r.out.find("  written to " + first + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  written to " + second + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(first.size(), kMaxFileName);
  EXPECT_EQ(second.size(), kMaxFileName);
  EXPECT_EQ(read_file(dir / "out" / first).size(), 444u);
  EXPECT_EQ(read_file(dir / "out" / second).size(), 444u);
}

}  // namespace
