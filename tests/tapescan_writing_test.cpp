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
Signal recorded(const std::string& name) {
  TempDir dir;
  write_file(dir / "in.cas", make_cas({.data = index_bytes(300)}));
  RunResult r = run_program(tapetone_exe(), {"in.cas", name + ".wav"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  return from_converter_wav(read_file(dir / (name + ".wav")));
}

const std::vector<std::uint8_t>& demo_wav() {
  static const auto kWav = encode_wav(recorded("DEMO"), {.format = SampleFormat::kU8});
  return kWav;
}

const std::vector<unsigned char> kKeep = {'k', 'e', 'e', 'p'};

bool is_cas(const fs::path& p) {
  return fs::is_regular_file(fs::symlink_status(p)) && read_file(p).size() == 444;
}

struct PlaceCase {
  const char* name;
  std::function<void(const fs::path& dir)> prepare;  // what is in out/ beforehand
  std::vector<std::string> args;
  int status;
  std::string written;  // the report's line, or its failure
  std::string err;
  std::function<void(const fs::path& dir)> check;  // what is left
};

TEST(TapescanWriting, NothingInTheDirectoryIsWrittenThrough) {
  const std::vector<PlaceCase> cases = {
      {"a symbolic link stays, the file gets the next name",
       [](auto& d) { fs::create_symlink("../target", d / "out" / "DEMO.cas"); },
       {},
       0,
       "  written to DEMO-2.cas\n",
       "",
       [](auto& d) {
         EXPECT_TRUE(fs::is_symlink(d / "out" / "DEMO.cas"));
         EXPECT_TRUE(is_cas(d / "out" / "DEMO-2.cas"));
       }},
      {"-f replaces a symbolic link, not what it leads to",
       [](auto& d) { fs::create_symlink("../target", d / "out" / "DEMO.cas"); },
       {"-f"},
       0,
       "  written to DEMO.cas\n",
       "",
       [](auto& d) { EXPECT_TRUE(is_cas(d / "out" / "DEMO.cas")); }},
      {"-f replaces a hard link, not the other name's bytes",
       [](auto& d) { fs::create_hard_link(d / "target", d / "out" / "DEMO.cas"); },
       {"-f"},
       0,
       "  written to DEMO.cas\n",
       "",
       [](auto& d) { EXPECT_TRUE(is_cas(d / "out" / "DEMO.cas")); }},
      {"a FIFO stays, the file gets the next name",
       [](auto& d) { ASSERT_EQ(::mkfifo((d / "out" / "DEMO.cas").c_str(), 0666), 0); },
       {},
       0,
       "  written to DEMO-2.cas\n",
       "",
       [](auto& d) { EXPECT_TRUE(fs::is_fifo(d / "out" / "DEMO.cas")); }},
      {"-f replaces a FIFO without opening it",
       [](auto& d) { ASSERT_EQ(::mkfifo((d / "out" / "DEMO.cas").c_str(), 0666), 0); },
       {"-f"},
       0,
       "  written to DEMO.cas\n",
       "",
       [](auto& d) { EXPECT_TRUE(is_cas(d / "out" / "DEMO.cas")); }},
      {"-f cannot replace a directory",
       [](auto& d) { fs::create_directory(d / "out" / "DEMO.cas"); },
       {"-f"},
       2,
       "  not written: cannot write out/DEMO.cas: Is a directory\n",
       "tapescan: cannot write out/DEMO.cas: Is a directory\n",
       [](auto& d) { EXPECT_TRUE(fs::is_directory(d / "out" / "DEMO.cas")); }},
  };
  for (const PlaceCase& c : cases) {
    TempDir dir;
    write_file(dir / "target", kKeep);
    write_file(dir / "tape.wav", demo_wav());
    fs::create_directory(dir / "out");
    c.prepare(dir.path());
    std::vector<std::string> args = {"-o", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("tape.wav");
    RunResult r = run_program(tapescan_exe(), args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.written), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(read_file(dir / "target"), kKeep) << c.name;
    c.check(dir.path());
    // No temporary file left behind.
    for (const auto& e : fs::directory_iterator(dir / "out"))
      EXPECT_NE(e.path().filename().string().rfind(".tapescan-", 0), 0u) << c.name << e.path();
  }
}

// The program run as a test runs it, or with unnamed files refused as a
// file system without them refuses them.
RunResult run_tapescan(bool no_unnamed_files, const std::vector<std::string>& args,
                       const RunOptions& options) {
  if (!no_unnamed_files) return run_program(tapescan_exe(), args, options);
  std::vector<std::string> line = {std::string("LD_PRELOAD=") + TMPFILE_REFUSER, tapescan_exe()};
  line.insert(line.end(), args.begin(), args.end());
  return run_program(tool("env"), line, options);
}

// The preloaded refuser cannot come before AddressSanitizer's runtime.
constexpr bool kCanPreload =
#if defined(__SANITIZE_ADDRESS__)
    false;
#else
    true;
#endif

// Whatever the directory holds after a run: no temporary file, and each
// file a whole CAS file of SIZE bytes or what was there before (KEPT).
void expect_only_whole_files(const fs::path& dir, std::size_t size,
                             const std::vector<unsigned char>& kept = {}) {
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    EXPECT_NE(name.rfind(".tapescan-", 0), 0u) << name;
    auto bytes = read_file(e.path());
    EXPECT_TRUE(bytes.size() == size || (!kept.empty() && bytes == kept))
        << name << ": " << bytes.size() << " bytes";
  }
}

struct FailedWriteCase {
  const char* name;
  std::vector<std::string> args;  // before the recording
  rlim_t file_size_limit;         // room for less than the file
  bool no_unnamed_files;
  std::string err;
  std::string note;  // the report's line, when it has one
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
    if (c.no_unnamed_files && !kCanPreload) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "tape.wav", demo_wav());
    fs::create_directory(dir / "out");
    write_file(dir / "out" / "periods.svg", kKeep);
    std::vector<std::string> args = c.args;
    args.push_back("tape.wav");
    RunResult r = run_tapescan(c.no_unnamed_files, args,
                               {.cwd = dir.path(), .file_size_limit = c.file_size_limit});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.err, c.err);
    if (!c.note.empty()) {
      EXPECT_NE(r.out.find(c.note), std::string::npos) << r.out;
    }
    EXPECT_TRUE(r.out.ends_with(" 0 blocks with errors\n")) << r.out;
    // Only what was there before.
    EXPECT_EQ(read_file(dir / "out" / "periods.svg"), kKeep);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), 1);
  }
}

struct KilledCase {
  const char* name;
  int signal;
  bool streamed;          // from standard input, as it comes
  bool no_unnamed_files;  // named temporary files, removed by the signal
  bool replacing;         // -f, with a file of the first name there before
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
  Signal files = recorded("DEMO");
  for (int i = 0; i < 4; ++i)
    files = joined(files, 0.5, files);
  const auto wav = encode_wav(files, {.format = SampleFormat::kU8});
  for (const KilledCase& c : cases) {
    if (c.no_unnamed_files && !kCanPreload) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "tape.wav", wav);
    fs::create_directory(dir / "out");
    if (c.replacing) write_file(dir / "out" / "DEMO.cas", kKeep);
    std::vector<std::string> args = {"-o", "out"};
    if (c.replacing) args.push_back("-f");
    args.push_back(c.streamed ? "-" : "tape.wav");
    RunOptions options{.signal = c.signal,
                       .signal_on_create_in = dir / "out",
                       .cwd = dir.path(),
                       .deadline = std::chrono::seconds(20)};
    if (c.streamed) options.stdin_text = std::string(wav.begin(), wav.end());
    RunResult r = run_tapescan(c.no_unnamed_files, args, options);
    EXPECT_FALSE(r.timed_out);
    if (c.signal == SIGINT && c.streamed) {
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find("\nInterrupted after "), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.signal, c.signal) << "ended by the signal, not first done: " << r.out;
    }
    expect_only_whole_files(dir / "out", 444, c.replacing ? kKeep : std::vector<unsigned char>{});
  }
}

struct HistogramPlaceCase {
  const char* name;
  std::function<void(const fs::path& dir)> prepare;
  std::function<void(const fs::path& dir)> check;
};

// The histogram replaces the name it is given, whole, never what that leads
// to; a device is written into, never replaced.
TEST(TapescanWriting, TheHistogramTakesItsNameWhole) {
  auto is_svg = [](const fs::path& p) {
    auto bytes = read_file(p);
    return fs::is_regular_file(fs::symlink_status(p)) &&
           std::string(bytes.begin(), bytes.end()).ends_with("</svg>\n");
  };
  const std::vector<HistogramPlaceCase> cases = {
      {"a file there before", [](auto& d) { write_file(d / "periods.svg", kKeep); },
       [&](auto& d) { EXPECT_TRUE(is_svg(d / "periods.svg")); }},
      {"a hard link", [](auto& d) { fs::create_hard_link(d / "target", d / "periods.svg"); },
       [&](auto& d) { EXPECT_TRUE(is_svg(d / "periods.svg")); }},
      {"a symbolic link", [](auto& d) { fs::create_symlink("target", d / "periods.svg"); },
       [&](auto& d) { EXPECT_TRUE(is_svg(d / "periods.svg")); }},
      {"a symbolic link to a device",
       [](auto& d) { fs::create_symlink("/dev/null", d / "periods.svg"); },
       [](auto& d) { EXPECT_EQ(fs::read_symlink(d / "periods.svg"), "/dev/null"); }},
  };
  for (const HistogramPlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "target", kKeep);
    write_file(dir / "tape.wav", demo_wav());
    c.prepare(dir.path());
    RunResult r = run_program(tapescan_exe(), {"--histogram", "periods.svg", "tape.wav"},
                              {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "target"), kKeep);
    c.check(dir.path());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 3);
  }
}

TEST(TapescanWriting, LongNamesAreCutAndKeepTheirClashSuffix) {
  std::string name(200, 'A');
  name[0] = 'Z';
  Signal one = recorded(name);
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
