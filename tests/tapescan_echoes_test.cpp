// Print-through: a quiet copy of every block a turn of tape before and
// after it. Where a copy reads as a block of its own it is named as an
// echo, never a file nor an unreadable block; the real files come back
// intact and the run exits 0. A quiet file that copies no other stays one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "format/cas_header.h"

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_conditions.h"
#include "tests/support/tape_damage.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

using Files = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

const Files& one_file() {
  static const Files kFiles = {{"SECOND", second_data()}};
  return kFiles;
}

const Files& two_files() {
  static const Files kFiles = {{"FIRST", first_data()}, {"SECOND", second_data()}};
  return kFiles;
}

struct EchoCase {
  double db_below;
  double seconds;
  bool two_files;
  std::size_t echoes_at_least;  // copies that fall in a gap and read as blocks of their own
};

// Each delay with the echoes that read as blocks on a one-file and on a
// two-file tape at every level: a copy that falls in a lead-in or a block
// is masked by it. At 5 s the copy before a head block clears its lead-in.
const std::vector<EchoCase>& echo_cases() {
  struct Delay {
    double seconds;
    std::size_t one_file, two_files;
  };
  static const std::vector<EchoCase> kCases = [] {
    std::vector<EchoCase> all;
    for (const Delay& d : {Delay{0.5, 1, 2}, {1, 0, 0}, {2.4, 1, 2}, {3.5, 1, 1}, {5, 2, 2}}) {
      for (double db : {20.0, 30.0, 40.0}) {
        all.push_back({db, d.seconds, false, d.one_file});
        all.push_back({db, d.seconds, true, d.two_files});
      }
    }
    return all;
  }();
  return kCases;
}

std::string name_of(const EchoCase& c) {
  return std::to_string(static_cast<int>(c.db_below)) + "DbBelow" +
         std::to_string(static_cast<int>(c.seconds * 1000)) + "Ms" +
         (c.two_files ? "TwoFiles" : "OneFile");
}

void PrintTo(const EchoCase& c, std::ostream* os) {
  *os << name_of(c);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Every file of FILES written to DIR with its data, and nothing else.
void expect_written(const std::filesystem::path& dir, const Files& files) {
  EXPECT_EQ(static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                   std::filesystem::directory_iterator())),
            files.size());
  for (const auto& [name, data] : files) {
    auto cas = read_file(dir / (name + ".cas"));
    ASSERT_EQ(cas.size(), CAS_HEADER_SIZE + data.size()) << name;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), cas.begin() + CAS_HEADER_SIZE)) << name;
  }
}

class EchoTest : public testing::TestWithParam<EchoCase> {};

TEST_P(EchoTest, NamedNeverAFileAndTheRealFilesIntact) {
  const EchoCase& c = GetParam();
  const Files& files = c.two_files ? two_files() : one_file();
  const Signal tape = c.two_files ? joined(first(), 1.5, second()) : second();
  TempDir dir;
  write_file(dir / "capture.wav", as_16_bit(echoed(tape, c.db_below, c.seconds)));
  std::filesystem::create_directory(dir / "out");
  RunResult r = run_program(tapescan_exe(), {"-o", "out", "capture.wav"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("Unreadable block"), std::string::npos) << r.out;
  const std::string found = std::to_string(files.size()) + (files.size() == 1 ? " file" : " files");
  EXPECT_NE(r.out.find("\n" + found + " found, " + std::to_string(files.size()) + " intact"),
            std::string::npos)
      << r.out;
  EXPECT_GE(count(r.out, "\nEcho at "), c.echoes_at_least) << r.out;
  expect_written(dir / "out", files);
}

INSTANTIATE_TEST_SUITE_P(PrintThrough, EchoTest, testing::ValuesIn(echo_cases()),
                         [](const testing::TestParamInfo<EchoCase>& I) {
                           return name_of(I.param);
                         });

// A file recorded 20 dB below the two either side of it copies neither: it
// is a file, read intact, while the echoes of all three are named.
TEST(EchoTest, QuietFileBetweenLoudOnesStaysAFile) {
  std::vector<std::uint8_t> third(400);
  for (std::size_t i = 0; i < third.size(); ++i)
    third[i] = static_cast<std::uint8_t>(i * 13 + 5);
  const Signal quiet = scaled(second(), 0.1f);
  const Signal tape = joined(joined(first(), 1.5, quiet), 1.5, tape_recording("THIRD", third));
  TempDir dir;
  write_file(dir / "capture.wav", as_16_bit(echoed(tape, 30, 0.5)));
  std::filesystem::create_directory(dir / "out");
  RunResult r =
      run_program(tapescan_exe(), {"-o", "out", "--json", "capture.wav"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"files_found\": 3, \"files_intact\": 3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"echoes\": [{\"position\": "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"of\": \"head block\", \"original\": "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"unreadable_blocks\": []"), std::string::npos) << r.out;
  expect_written(dir / "out",
                 {{"FIRST", first_data()}, {"SECOND", second_data()}, {"THIRD", third}});
}

// An echo in one take is named in that take's part and goes into no merged
// file: the takes merge into the one real file, intact.
TEST(EchoTest, AnEchoInOneTakeIsNoMergedFile) {
  TempDir dir;
  write_file(dir / "echoed.wav", as_16_bit(echoed(second(), 30, 3)));
  write_file(dir / "clean.wav", as_16_bit(scaled(second(), 0.5f)));
  std::filesystem::create_directory(dir / "out");
  RunResult r =
      run_program(tapescan_exe(), {"-o", "out", "echoed.wav", "clean.wav"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nEcho at 13.393 s: of the data block at 8.810 s, 30 dB below\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n1 file merged from 2 takes, 1 intact"), std::string::npos) << r.out;
  expect_written(dir / "out", one_file());
}

// Read as it comes, an echo after its block is named the moment it ends,
// in text and in JSON Lines, and changes no verdict.
TEST(EchoTest, LiveReportNamesAnEchoAfterItsBlock) {
  const auto wav = as_16_bit(echoed(second(), 30, 3));
  const std::string bytes(wav.begin(), wav.end());
  RunResult text = run_program(tapescan_exe(), {"-"}, {.stdin_text = bytes});
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_NE(text.out.find("\nEcho at 13.393 s: of the data block at 8.810 s, 30 dB below\n"),
            std::string::npos)
      << text.out;
  EXPECT_TRUE(text.out.ends_with("\n1 file found, 1 intact, 0 blocks with errors\n")) << text.out;
  RunResult json = run_program(tapescan_exe(), {"--json", "-"}, {.stdin_text = bytes});
  EXPECT_EQ(json.status, 0) << json.out << json.err;
  EXPECT_NE(json.out.find("\n{\"echo\": {\"position\": 13.393"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"of\": \"data block\", \"original\": 8.809"), std::string::npos)
      << json.out;
}

}  // namespace

namespace {

// Under hiss the quiet copies read damaged, partly or only as a lead-in and
// a sync; with the hiss as loud as they are, perhaps not at all. What was
// read of them still agrees with their blocks: named, and nothing else
// changes.
struct DamagedEcho {
  double db_below, snr_db, seconds;
};

std::string name_of(const DamagedEcho& c) {
  return std::to_string(static_cast<int>(c.db_below)) + "DbBelowSnr" +
         std::to_string(static_cast<int>(c.snr_db)) + "Db" +
         std::to_string(static_cast<int>(c.seconds * 1000)) + "Ms";
}

void PrintTo(const DamagedEcho& c, std::ostream* os) {
  *os << name_of(c);
}

class DamagedEchoTest : public testing::TestWithParam<DamagedEcho> {};

TEST_P(DamagedEchoTest, StillAnEcho) {
  const DamagedEcho& c = GetParam();
  TempDir dir;
  write_file(dir / "capture.wav",
             as_16_bit(with_noise(echoed(joined(first(), 1.5, second()), c.db_below, c.seconds),
                                  c.snr_db)));
  RunResult r = run_program(tapescan_exe(), {"capture.wav"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Unreadable block"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n2 files found, 2 intact"), std::string::npos) << r.out;
  // Copies above the hiss are seen; those in it may be lost in it.
  if (c.snr_db > c.db_below) {
    EXPECT_GE(count(r.out, "\nEcho at "), 1u) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(PrintThrough, DamagedEchoTest,
                         testing::Values(DamagedEcho{40, 36, 0.5}, DamagedEcho{40, 40, 2.4},
                                         DamagedEcho{40, 45, 3.5}, DamagedEcho{30, 27, 2.4},
                                         DamagedEcho{30, 30, 1}, DamagedEcho{20, 17, 0.5},
                                         DamagedEcho{20, 20, 3.5}),
                         [](const testing::TestParamInfo<DamagedEcho>& I) {
                           return name_of(I.param);
                         });

}  // namespace
