// Converter, then scanner: the CAS file comes back with exactly its data, and
// converting the recovered CAS file again gives the very same recording.
#include <gtest/gtest.h>

#include <string>

#include "format/cas_header.h"

#include "tests/support/bytes.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

// Multiplying by 31, which is odd, runs through all 256 values in each 256 bytes, and i >> 8
// shifts each further run by one: byte 0 is 0, byte 256 is 1. Full sectors that follow one another
// therefore differ, and a swapped or repeated one shows.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> d(n);
  for (std::size_t i = 0; i < n; ++i)
    d[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
  return d;
}

class RoundTrip : public testing::TestWithParam<std::size_t> {};

TEST_P(RoundTrip, DataBackExactlyAndRecordingReproduced) {
  const std::size_t size = GetParam();
  const std::string name = "RT" + std::to_string(size);
  TempDir dir;
  std::filesystem::create_directories(dir / "out");
  std::filesystem::create_directories(dir / "again");
  auto data = pattern(size);
  // Type 2 differs from the type 1 that the report's demo recording carries, so its return shows
  // that it was read from the tape.
  write_file(dir / "in.cas", make_cas({.data = data, .type = 0x02}));
  ASSERT_EQ(run_program(tapetone_exe(), {"in.cas", name + ".wav"}, {.cwd = dir.path()}).status, 0);

  RunResult scan = run_program(tapescan_exe(), {"-o", "out", name + ".wav"}, {.cwd = dir.path()});
  EXPECT_EQ(scan.status, 0) << scan.out << scan.err;
  EXPECT_TRUE(scan.out.ends_with("1 file found, 1 intact, 0 blocks with errors\n")) << scan.out;

  auto cas = read_file(dir / "out" / (name + ".cas"));
  ASSERT_EQ(cas.size(), CAS_HEADER_SIZE + size);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), cas.begin() + CAS_HEADER_SIZE));
  std::size_t total = CAS_HEADER_SIZE + size;
  // Built independently of the scanner; every field not set here must come back as zero.
  std::vector<std::uint8_t> header(CAS_HEADER_SIZE, 0);
  header[CAS_AT_ID] = CAS_ID;
  put_le(header, CAS_AT_BLOCKS, static_cast<std::uint32_t>(total / CAS_BLOCK), 2);
  put_le(header, CAS_AT_LAST_BLOCK, static_cast<std::uint32_t>(total % CAS_BLOCK), 2);
  header[CAS_AT_TYPE] = 0x02;
  put_le(header, CAS_AT_LENGTH, static_cast<std::uint32_t>(size), 2);
  header[CAS_AT_AUTOSTART] = CAS_AUTOSTART;  // the converter's head block always marks autostart
  EXPECT_TRUE(std::equal(header.begin(), header.end(), cas.begin()));

  // The output has the same file name in another directory, because the tape name follows from it
  // and the recordings could not be identical otherwise.
  RunResult again = run_program(tapetone_exe(), {"../out/" + name + ".cas", name + ".wav"},
                                {.cwd = dir / "again"});
  ASSERT_EQ(again.status, 0);
  // Compared here rather than with EXPECT_EQ, which would print megabytes.
  EXPECT_TRUE(read_file(dir / (name + ".wav")) == read_file(dir / "again" / (name + ".wav")));
}

// Sizes around the 256-byte sector: none, a single byte, one short of full, exactly full, 256 +
// 44, two full and one byte, 16 full, and 254 full with 255 bytes over.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip, testing::Values(0, 1, 255, 256, 300, 513, 4096, 65279),
                         [](const testing::TestParamInfo<std::size_t>& I) {
                           return "Bytes" + std::to_string(I.param);
                         });

}  // namespace
