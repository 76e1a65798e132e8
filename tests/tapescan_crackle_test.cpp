// Crackle over a whole recording: clicks of one to a few samples, too short
// to be a pulse, wherever they fall (in a lead-in, a gap, a block). None is
// a block or a sync; every file comes back intact and the run exits 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>

#include "format/cas_header.h"

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape_conditions.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

struct Crackle {
  double per_second;
  std::size_t samples;
  float level;  // of full scale; the signal peaks at half
};

const std::vector<Crackle>& crackles() {
  static const std::vector<Crackle> kCrackles = {
      {3, 1, 0.9f},
      {3, 3, 0.9f},
      {5, 3, 0.9f},
      {10, 1, 0.5f},
      {10, 2, 0.9f},
      {10, 4, 0.3f},
      {20, 3, 0.6f},
      {30, 1, 0.9f},
      {30, 2, 0.5f},
      {30, 3, 0.5f},
      {50, 1, 0.3f},
      {50, 2, 0.9f},
      {50, 3, 0.3f},
      // Near full scale, up to five samples, inside the blocks as well.
      {3, 5, 0.9f},
      {10, 3, 0.9f},
      {10, 5, 0.9f},
      {20, 4, 0.9f},
      {30, 3, 0.9f},
      {30, 5, 0.9f},
      {50, 4, 0.9f},
      {50, 5, 0.9f},
  };
  return kCrackles;
}

std::string name_of(const Crackle& c) {
  return std::to_string(static_cast<int>(c.per_second)) + "PerSecond" + std::to_string(c.samples) +
         "Samples" + std::to_string(static_cast<int>(c.level * 100)) + "Percent";
}

void PrintTo(const Crackle& c, std::ostream* os) {
  *os << name_of(c);
}

class CrackleTest : public testing::TestWithParam<Crackle> {};

TEST_P(CrackleTest, NeitherBlockNorSyncAndEveryFileIntact) {
  const Crackle& c = GetParam();
  TempDir dir;
  write_file(dir / "capture.wav",
             as_16_bit(crackled(joined(first(), 1.5, second()), c.per_second, c.samples, c.level)));
  std::filesystem::create_directory(dir / "out");
  RunResult r = run_program(tapescan_exe(), {"-o", "out", "capture.wav"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("Unreadable block"), std::string::npos) << r.out;
  // Intact, perhaps after weak bits were repaired by the CRC.
  EXPECT_NE(r.out.find("2 files found, 2 intact"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(", 0 blocks with errors\n")) << r.out;
  for (const auto& [name, data] : {std::pair{"FIRST", first_data()}, {"SECOND", second_data()}}) {
    auto cas = read_file(dir / "out" / (std::string(name) + ".cas"));
    ASSERT_EQ(cas.size(), CAS_HEADER_SIZE + data.size()) << name;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), cas.begin() + CAS_HEADER_SIZE)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Clicks, CrackleTest, testing::ValuesIn(crackles()),
                         [](const testing::TestParamInfo<Crackle>& I) { return name_of(I.param); });

}  // namespace
