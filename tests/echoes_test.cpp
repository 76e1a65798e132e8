// The rule that makes a block an echo of another: well below it, near it,
// of its kind, and agreeing with its bytes as far as both were read.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "scan/tape/tape_parser.h"

using namespace tapescan;

namespace {

constexpr double kRate = 44100;

// Each value is taken modulo 256, so equal arguments give equal bytes, while two salts below 256
// differ at every position: bytes(40, 1) agrees with bytes(40) nowhere.
std::vector<std::uint8_t> bytes(std::size_t n, unsigned salt = 0) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return b;
}

// Zero dB stands for a level of 0.5, so -20 gives 0.05 and -40 gives 0.005. The lead-in starts one
// second before the sync, which is given in seconds.
TapeBlock block(BlockKind kind, double sync_s, double db, std::vector<std::uint8_t> bytes) {
  TapeBlock b;
  b.kind = kind;
  b.start.sync = static_cast<SamplePos>(sync_s * kRate);
  b.start.lead_start = b.start.sync - static_cast<SamplePos>(kRate);
  b.start.level = static_cast<float>(0.5 * std::pow(10.0, db / 20));
  b.start.rate = kRate;
  b.bytes = std::move(bytes);
  return b;
}

struct Pair {
  std::string name;
  TapeBlock copy;
  bool echo;
};

// Changes every third byte from the first; XOR with a nonzero value always alters it. The block
// must reach index (wrong - 1) * 3: 11 wrong bytes touch index 30 of 40.
std::vector<std::uint8_t> with_wrong(std::vector<std::uint8_t> b, std::size_t wrong) {
  for (std::size_t i = 0; i < wrong; ++i)
    b[i * 3] ^= 0x5A;
  return b;
}

TEST(EchoRule, CopiesOfOneBlock) {
  const TapeBlock original = block(BlockKind::kData, 10, 0, bytes(40));
  // The rows sit on both sides of the limit for wrong bytes: 10 of 40 is exactly a quarter and
  // still an echo, 11 is not.
  const std::vector<Pair> pairs = {
      {"20 dB below, 2 s after", block(BlockKind::kData, 12, -20, bytes(40)), true},
      {"40 dB below, 3 s before", block(BlockKind::kData, 7, -40, bytes(40)), true},
      {"cut short", block(BlockKind::kData, 12, -30, bytes(9)), true},
      {"a byte in four wrong", block(BlockKind::kData, 12, -30, with_wrong(bytes(40), 10)), true},
      {"no block start read", block(BlockKind::kUnknown, 12, -30, bytes(3, 7)), true},
      {"more than a byte in four wrong",
       block(BlockKind::kData, 12, -30, with_wrong(bytes(40), 11)), false},
      {"other data", block(BlockKind::kData, 12, -30, bytes(40, 1)), false},
      {"only 6 dB below", block(BlockKind::kData, 12, -6, bytes(40)), false},
      {"a head block", block(BlockKind::kHead, 12, -30, bytes(40)), false},
      {"9 s away", block(BlockKind::kData, 19, -30, bytes(40)), false},
  };
  for (const Pair& p : pairs) {
    const auto echo = echo_of(p.copy, original);
    EXPECT_EQ(echo.has_value(), p.echo) << p.name;
    if (!echo) continue;
    // The kind is the original's, so the copy of unknown kind is reported as data too.
    EXPECT_EQ(echo->kind, BlockKind::kData) << p.name;
    EXPECT_EQ(echo->pos, p.copy.start.lead_start) << p.name;
    EXPECT_EQ(echo->original, original.start.lead_start) << p.name;
    // Dividing by 0.5 undoes the scaling in block(): a level of 0.05 gives 20 dB below.
    EXPECT_NEAR(echo->db_below, -20 * std::log10(p.copy.start.level / 0.5), 0.01) << p.name;
  }
  // A block whose start was not read copies none.
  EXPECT_FALSE(echo_of(block(BlockKind::kData, 12, -30, bytes(40)),
                       block(BlockKind::kUnknown, 10, 0, bytes(40))));
}

// The watch holds a block against those heard within reach before it, the
// latest first, and lets go of those further back.
TEST(EchoRule, WatchHoldsTheBlocksWithinReach) {
  EchoWatch watch;
  watch.heard(block(BlockKind::kHead, 5, 0, bytes(30, 2)));
  watch.heard(block(BlockKind::kData, 10, 0, bytes(40)));
  const auto head_echo = watch.echo_of(block(BlockKind::kHead, 7, -25, bytes(30, 2)));
  ASSERT_TRUE(head_echo);
  EXPECT_EQ(head_echo->kind, BlockKind::kHead);
  EXPECT_TRUE(watch.echo_of(block(BlockKind::kData, 12, -25, bytes(40))));
  watch.heard(block(BlockKind::kData, 30, 0, bytes(40, 3)));
  // The block at 10 s is 22 s back, and the one at 30 s is near enough but holds other bytes, so
  // neither matches.
  EXPECT_FALSE(watch.echo_of(block(BlockKind::kData, 32, -25, bytes(40))));
  EXPECT_TRUE(watch.echo_of(block(BlockKind::kData, 32, -25, bytes(40, 3))));
}

}  // namespace
