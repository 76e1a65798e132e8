// What the pulse decoder tells its sink for recovery: each bit's margin, so a
// weak one stands out, and a glitch inside a block, after which it reads on
// in step with the pulses when the sink wants it to, and stops when not.
#include <gtest/gtest.h>

#include <string>

#include "format/tape_layout.h"
#include "scan/bit_repair.h"
#include "scan/pulse_decoder.h"
#include "tests/support/bytes.h"
#include "tests/support/tape_damage.h"

namespace {

const std::vector<std::uint8_t>& DATA() {
  static const auto data = VARIED_BYTES(600, 5);
  return data;
}

const Signal& CLEAN() {
  static const Signal s = TAPE_RECORDING("EDGE", DATA());
  return s;
}

// Takes every bit of the data block (the second block) and answers glitches
// as told.
struct Recorder : BlockSink {
  bool READ_ON = true;
  std::size_t BLOCKS = 0;
  std::vector<BitRead> BITS;             // of the data block
  std::vector<std::size_t> GLITCHES_AT;  // the bit count when each came
  std::size_t BITS_AFTER_REFUSAL = 0;
  bool refused = false;

  void BLOCK_START(const BlockStart&) override {
    ++BLOCKS;
    refused = false;
  }
  bool BIT(const BitRead& B) override {
    if (BLOCKS != 2) return true;
    if (refused) ++BITS_AFTER_REFUSAL;
    BITS.push_back(B);
    // The block's own length: its head, its sectors, nothing after.
    return BITS.size() < 8 * (BLOCK_HEAD + 3 * SECTOR_FRAME + DATA().size());
  }
  bool GLITCH(SamplePos) override {
    if (BLOCKS == 2) GLITCHES_AT.push_back(BITS.size());
    refused = !READ_ON;
    return READ_ON;
  }
  void BLOCK_LOST(SamplePos) override {}
};

Recorder DECODED(const Signal& S, bool READ_ON = true) {
  Recorder r;
  r.READ_ON = READ_ON;
  PulseDecoder d(static_cast<std::uint32_t>(S.RATE), r);
  d.FEED(S.S);
  d.FINISH();
  return r;
}

// The data block's bits as the layout gives them, from byte FROM on.
std::vector<bool> LAYOUT_BITS(const Recorder& CLEAN_RUN, std::size_t FROM_BIT) {
  std::vector<bool> bits;
  for (std::size_t i = FROM_BIT; i < CLEAN_RUN.BITS.size(); ++i)
    bits.push_back(CLEAN_RUN.BITS[i].ONE);
  return bits;
}

TEST(DecoderRecovery, AWeakBitHasASmallMarginTheOthersAFullOne) {
  std::size_t weak = 8 * SECTOR_BYTE(2, 40) + 3;
  Recorder r =
      DECODED(BITS_FLIPPED(CLEAN(), {1, weak / 8, static_cast<unsigned>(weak % 8)}, 1, true));
  ASSERT_GT(r.BITS.size(), weak);
  EXPECT_TRUE(r.GLITCHES_AT.empty());
  EXPECT_LT(r.BITS[weak].MARGIN, WEAK_MARGIN);
  // Part of a period's error counts against the next (a crossing moved late
  // makes the next period short): the bit after the weak one is less sure.
  for (std::size_t i = 0; i < r.BITS.size(); ++i) {
    if (i != weak) {
      EXPECT_GT(r.BITS[i].MARGIN, i == weak + 1 ? 0.6f : 0.8f) << "bit " << i;
    }
  }
}

TEST(DecoderRecovery, AfterAClickTheBitsGoOnInStepWithThePulses) {
  const Recorder clean = DECODED(CLEAN());
  std::size_t click = 8 * SECTOR_BYTE(1, 100);
  Recorder r = DECODED(CLICKED(CLEAN(), {1, click / 8, 0}, 40));
  ASSERT_EQ(r.GLITCHES_AT.size(), 1u);
  EXPECT_NEAR(static_cast<double>(r.GLITCHES_AT[0]), static_cast<double>(click), 2);
  // A few bits after the click on, what is read is the layout's bits, a
  // few bits early or late: the sink finds its place by content.
  std::vector<bool> after;
  for (std::size_t i = r.GLITCHES_AT[0] + 8; i < r.BITS.size(); ++i)
    after.push_back(r.BITS[i].ONE);
  std::vector<bool> expected = LAYOUT_BITS(clean, click + 16);
  ASSERT_GT(after.size(), 2000u);
  bool in_step = false;
  for (std::ptrdiff_t shift = 0; shift < 32 && !in_step; ++shift)
    in_step = std::equal(expected.begin(), expected.begin() + 1000, after.begin() + shift);
  EXPECT_TRUE(in_step);
}

TEST(DecoderRecovery, AGlitchTheSinkRefusesEndsTheBlock) {
  Recorder r = DECODED(CLICKED(CLEAN(), {1, SECTOR_BYTE(1, 100), 0}, 40), false);
  ASSERT_EQ(r.GLITCHES_AT.size(), 1u);
  EXPECT_EQ(r.BITS_AFTER_REFUSAL, 0u);
  EXPECT_EQ(r.BITS.size(), r.GLITCHES_AT[0]);
}

}  // namespace
