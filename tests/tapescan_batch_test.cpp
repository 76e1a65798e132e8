// Several recordings given together: takes of one tape where they share a
// file, separate tapes where they share none, and --takes and --each to say
// which. Each case runs tapescan on real WAV files and checks the whole
// report, byte for byte: a separate tape's part is the report the same
// recordings get run on their own, under its title and with its verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_damage.h"
#include "tests/support/wav_signal.h"

using namespace tapescan::test;

namespace {

// A click inside SECTOR of IN, too long to be repaired.
Signal click_in(const Signal& in, unsigned sector) {
  return clicked(in, {1, sector_byte(sector, 100), 2}, 40);
}

// The recordings a case picks from, by file name: two unrelated tapes, one
// of them also damaged, and three takes of a third tape (the first clean,
// the others each damaged in another sector).
void write_recordings(const std::filesystem::path& dir) {
  const Signal alpha = tape_recording("ALPHA", index_bytes(600));
  const Signal beta = tape_recording("BETA", varied_bytes(900, 5));
  const Signal gamma = tape_recording("GAMMA", varied_bytes(1000, 7));
  write_file(dir / "alpha.wav", encode_wav(alpha));
  write_file(dir / "beta.wav", encode_wav(beta));
  write_file(dir / "beta-damaged.wav", encode_wav(click_in(beta, 3)));
  write_file(dir / "g1.wav", encode_wav(gamma));
  write_file(dir / "g2.wav", encode_wav(click_in(gamma, 1)));
  write_file(dir / "g3.wav", encode_wav(click_in(gamma, 2)));
}

// One tape's part of a batch: its recordings, run on their own (with
// --takes where there are several).
struct Part {
  std::vector<std::string> recordings;
  bool intact;
};

struct BatchCase {
  const char* name;
  std::vector<std::string> args;  // after -o out
  int status;
  // Separate tapes, in order; empty: one report of takes, as --takes gives it.
  std::vector<Part> parts;
  std::vector<std::string> written;  // the files in out, folders first
};

std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) names.push_back(std::filesystem::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

RunResult tapescan(const std::filesystem::path& dir, std::vector<std::string> args) {
  return run_program(tapescan_exe(), args, {.cwd = dir});
}

TEST(TapescanBatch, RecordingsSharingNoFileAreSeparateTapes) {
  const std::vector<BatchCase> cases = {
      {"two unrelated recordings",
       {"alpha.wav", "beta.wav"},
       0,
       {{{"alpha.wav"}, true}, {{"beta.wav"}, true}},
       {"ALPHA.cas", "BETA.cas"}},
      {"three takes of one tape", {"g1.wav", "g2.wav", "g3.wav"}, 0, {}, {"GAMMA.cas"}},
      // Grouped by shared files: the takes together, where the first of
      // them stands; each unrelated recording on its own.
      {"a mix, one tape damaged",
       {"alpha.wav", "g2.wav", "beta-damaged.wav", "g1.wav", "g3.wav"},
       1,
       {{{"alpha.wav"}, true},
        {{"g2.wav", "g1.wav", "g3.wav"}, true},
        {{"beta-damaged.wav"}, false}},
       {"ALPHA.cas", "GAMMA.cas"}},
      {"--takes merges unrelated recordings",
       {"--takes", "alpha.wav", "beta.wav"},
       0,
       {},
       {"ALPHA.cas", "BETA.cas"}},
      {"--each keeps takes apart, a folder each",
       {"--each", "g1.wav", "g2.wav"},
       1,
       {{{"g1.wav"}, true}, {{"g2.wav"}, false}},
       {"g1/GAMMA.cas"}},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_recordings(dir.path());
    std::filesystem::create_directory(dir / "out");
    std::vector<std::string> args = {"-o", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = tapescan(dir.path(), args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(files_in(dir / "out"), c.written);

    // The report each part must be: the same recordings run on their own,
    // writing into a directory of their own.
    auto alone = [&](std::vector<std::string> recordings) {
      std::filesystem::remove_all(dir / "alone");
      std::filesystem::create_directory(dir / "alone");
      std::vector<std::string> a = {"-o", "alone"};
      if (recordings.size() > 1) a.push_back("--takes");
      a.insert(a.end(), recordings.begin(), recordings.end());
      return tapescan(dir.path(), a).out;
    };
    std::string expected;
    if (c.parts.empty()) {
      std::vector<std::string> recordings;
      for (const std::string& a : c.args)
        if (a.rfind("--", 0) != 0) recordings.push_back(a);
      expected = alone(recordings);
      EXPECT_NE(expected.find(" merged from "), std::string::npos);
    }
    std::size_t intact = 0;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      const Part& p = c.parts[i];
      const std::string n = std::to_string(i + 1);
      expected += "Tape " + n + " of " + std::to_string(c.parts.size()) + ": ";
      for (std::size_t k = 0; k < p.recordings.size(); ++k)
        expected += (k == 0 ? "" : ", ") + p.recordings[k];
      expected += p.recordings.size() > 1 ? " (takes of one tape)\n\n" : "\n\n";
      expected += alone(p.recordings);
      expected += "Tape " + n + ": " + (p.intact ? "every" : "not every") + " file intact\n\n";
      intact += p.intact ? 1 : 0;
    }
    if (!c.parts.empty())
      expected += std::to_string(c.parts.size()) + " tapes with no file in common, " +
                  std::to_string(intact) + " with every file intact\n";
    EXPECT_EQ(r.out, expected);
  }
}

// The files of separate tapes are those each writes on its own, byte for
// byte; in JSON each tape's report is the one it gets on its own, and the
// summary says how the recordings were taken.
TEST(TapescanBatch, SeparateTapesWriteAndReportAsEachAlone) {
  TempDir dir;
  write_recordings(dir.path());
  for (const char* d : {"out", "a", "b"})
    std::filesystem::create_directory(dir / d);
  const RunResult both = tapescan(dir.path(), {"--json", "-o", "out", "alpha.wav", "beta.wav"});
  ASSERT_EQ(both.status, 0) << both.err;
  const RunResult a = tapescan(dir.path(), {"--json", "-o", "a", "alpha.wav"});
  const RunResult b = tapescan(dir.path(), {"--json", "-o", "b", "beta.wav"});
  EXPECT_EQ(read_file(dir / "out" / "ALPHA.cas"), read_file(dir / "a" / "ALPHA.cas"));
  EXPECT_EQ(read_file(dir / "out" / "BETA.cas"), read_file(dir / "b" / "BETA.cas"));
  auto line = [](std::string s) { return s.substr(0, s.size() - 1); };  // without its line end
  EXPECT_EQ(both.out,
            "{\"tapes\": [{\"recordings\": [\"alpha.wav\"], \"intact\": true, "
            "\"report\": " +
                line(a.out) +
                "}, "
                "{\"recordings\": [\"beta.wav\"], \"intact\": true, "
                "\"report\": " +
                line(b.out) +
                "}], "
                "\"tapes_intact\": 2, \"merged_as\": \"separate\"}\n");

  const RunResult takes = tapescan(dir.path(), {"--json", "g1.wav", "g2.wav", "g3.wav"});
  EXPECT_EQ(takes.status, 0);
  EXPECT_EQ(takes.out.rfind("{\"takes\": [{\"recording\": \"g1.wav\"", 0), 0u) << takes.out;
  EXPECT_NE(takes.out.find("\"files_merged\": 1, \"files_intact\": 1, \"files_repaired\": 0, "
                           "\"merged_as\": \"takes\"}\n"),
            std::string::npos)
      << takes.out;
}

TEST(TapescanBatch, TakesAndEachTogetherAreAnError) {
  TempDir dir;
  write_recordings(dir.path());
  const RunResult r = tapescan(dir.path(), {"--takes", "--each", "alpha.wav", "beta.wav"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tapescan: --takes and --each cannot both be given\n");
}

}  // namespace

namespace {

// A recording's folder is made inside DIR, never through a symbolic link of
// its name.
TEST(TapescanBatch, EachFolderIsNeverALinkOut) {
  TempDir dir;
  write_recordings(dir.path());
  for (const char* d : {"out", "elsewhere"})
    std::filesystem::create_directory(dir / d);
  std::filesystem::create_directory_symlink("../elsewhere", dir / "out" / "beta");
  const RunResult r = tapescan(dir.path(), {"--each", "-o", "out", "alpha.wav", "beta.wav"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tapescan: cannot make the folder out/beta: something else has its name\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
  EXPECT_TRUE(std::filesystem::exists(dir / "out" / "alpha" / "ALPHA.cas"));
}

}  // namespace
