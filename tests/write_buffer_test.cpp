// The WAV file's write buffer: what reaches the file when, that the buffer
// stays the same size however much is appended, and the disk space reserved
// ahead of the file's end.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "tests/support/files.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

constexpr std::size_t kFull = WRITE_BUFFER_SIZE;

struct AppendStep {
  std::size_t size;     // bytes appended
  std::size_t on_disk;  // file size after the append
};

struct BufferCase {
  const char* name;
  std::vector<AppendStep> steps;
};

class WriteBuffer : public testing::TestWithParam<BufferCase> {};

// F created as out.wav in DIR, the way the program creates its WAV file.
bool create_out(BinaryFile& f, const TempDir& dir) {
  BinaryFile no_source;
  FILE_ASSIGN(f, (dir / "out.wav").string());
  return FILE_CREATE(f, no_source);
}

// Distinct bytes in every append, so that a lost, doubled or reordered piece
// shows in the file.
std::vector<std::uint8_t> piece_of(std::size_t size, std::size_t seed) {
  std::vector<std::uint8_t> piece(size);
  for (std::size_t i = 0; i < size; ++i)
    piece[i] = static_cast<std::uint8_t>(i * 7 + seed * 31);
  return piece;
}

TEST_P(WriteBuffer, ReachesTheFileOnlyWhenFullOrFlushed) {
  TempDir dir;
  BinaryFile f;
  ASSERT_TRUE(create_out(f, dir));

  std::vector<std::uint8_t> expected;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const AppendStep& step = GetParam().steps[i];
    auto piece = piece_of(step.size, i);
    FILE_APPEND(f, piece);
    expected.insert(expected.end(), piece.begin(), piece.end());
    EXPECT_EQ(std::filesystem::file_size(dir / "out.wav"), step.on_disk) << "after step " << i;
    EXPECT_LE(f.PENDING.capacity(), kFull) << "the buffer grew at step " << i;
  }
  FILE_FLUSH(f);
  EXPECT_EQ(read_file(dir / "out.wav"), expected);
  FILE_CLOSE(f);
}

INSTANTIATE_TEST_SUITE_P(
    Appends, WriteBuffer,
    testing::Values(
        BufferCase{"PulsesStayPending", {{16, 0}, {22, 0}, {34, 0}}},
        BufferCase{"ExactlyFullStaysPending", {{kFull - 22, 0}, {22, 0}}},
        BufferCase{"OneByteOverWritesThePendingFirst", {{kFull - 21, 0}, {22, kFull - 21}}},
        BufferCase{
            "ManyPulsesFlushInWholeBuffers",
            {{kFull - 10, 0}, {18, kFull - 10}, {kFull - 18, kFull - 10}, {1, 2 * kFull - 10}}},
        BufferCase{"LargerThanTheBufferGoesAtOnce",
                   {{100, 0}, {kFull + 1, kFull + 101}, {5, kFull + 101}}},
        BufferCase{"FullBufferSizeIsBuffered", {{kFull, 0}, {1, kFull}}}),
    [](const testing::TestParamInfo<BufferCase>& I) { return I.param.name; });

// The runtime-error stop writes what is pending once; a stop raised while
// doing so finds nothing left to write.
TEST(WriteBufferStop, PendingBytesAreWrittenOnce) {
  TempDir dir;
  BinaryFile f;
  ASSERT_TRUE(create_out(f, dir));
  auto piece = piece_of(1000, 1);
  FILE_APPEND(f, piece);

  EXPECT_EQ(FILE_FLUSH_FOR_STOP(f), 0);
  EXPECT_EQ(FILE_FLUSH_FOR_STOP(f), 0);
  FILE_FLUSH(f);
  EXPECT_EQ(read_file(dir / "out.wav"), std::vector<unsigned char>(piece.begin(), piece.end()));
  FILE_CLOSE(f);
}

// Whether files in DIR can have space reserved past their end at all.
bool can_reserve(const TempDir& dir) {
  int fd = ::open((dir / "probe").c_str(), O_WRONLY | O_CREAT, 0600);
  bool can = fd >= 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
  if (fd >= 0) ::close(fd);
  return can;
}

// A regular file holds space reserved ahead of its end while it grows, and
// none once closed; its size is always just what was written.
TEST(WriteBufferReserve, SpaceAheadIsHeldWhileWritingAndGivenBackAtTheClose) {
  TempDir dir;
  if (!can_reserve(dir)) GTEST_SKIP() << "the temporary directory's file system reserves no space";
  BinaryFile f;
  ASSERT_TRUE(create_out(f, dir));
  auto piece = piece_of(40000, 1);
  FILE_APPEND(f, piece);
  FILE_FLUSH(f);

  EXPECT_EQ(std::filesystem::file_size(dir / "out.wav"), piece.size());
  EXPECT_GE(allocated_bytes(dir / "out.wav"), 512u * 1024) << "nothing reserved ahead";
  FILE_CLOSE(f);
  EXPECT_EQ(read_file(dir / "out.wav"), std::vector<unsigned char>(piece.begin(), piece.end()));
  EXPECT_TRUE(holds_no_space_past_end(dir / "out.wav"));
}

}  // namespace
