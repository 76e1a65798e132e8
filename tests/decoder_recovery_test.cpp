// What the pulse decoder tells its sink for recovery: each bit's margin, so a
// weak one stands out, and a glitch inside a block, after which it reads on
// in step with the pulses when the sink wants it to, and stops when not. And
// what it rides through unharmed: a lead spoilt here and there, a spurious
// pair of crossings, pulses a band-limited line stretches after a change.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "format/tape_layout.h"
#include "scan/decode/pulse_decoder.h"
#include "scan/tape/bit_repair.h"
#include "tests/support/bytes.h"
#include "tests/support/tape_damage.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

const std::vector<std::uint8_t>& DATA() {
  static const auto data = varied_bytes(600, 5);
  return data;
}

const Signal& CLEAN() {
  static const Signal s = tape_recording("EDGE", DATA());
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

  BlockStart DATA_START;

  void block_start(const BlockStart& S) override {
    if (++BLOCKS == 2) DATA_START = S;
    refused = false;
  }
  bool bit(const BitRead& B) override {
    if (BLOCKS != 2) return true;
    if (refused) ++BITS_AFTER_REFUSAL;
    BITS.push_back(B);
    // The block's own length: its head, its sectors, nothing after.
    return BITS.size() < 8 * (BLOCK_HEAD + 3 * SECTOR_FRAME + DATA().size());
  }
  bool glitch(SamplePos) override {
    if (BLOCKS == 2) GLITCHES_AT.push_back(BITS.size());
    refused = !READ_ON;
    return READ_ON;
  }
  void block_lost(SamplePos) override {}
};

Recorder DECODED(const Signal& S, bool READ_ON = true) {
  Recorder r;
  r.READ_ON = READ_ON;
  const auto rate = static_cast<std::uint32_t>(S.rate);
  CrossingFinder f(rate);
  PulseDecoder d(rate, r);
  f.feed(S.s);
  d.read(f.found());
  f.finish();
  d.read(f.found());
  d.finish();
  return r;
}

// The data block's bits as the layout gives them, from byte FROM on.
std::vector<bool> LAYOUT_BITS(const Recorder& CLEAN_RUN, std::size_t FROM_BIT) {
  std::vector<bool> bits;
  for (std::size_t i = FROM_BIT; i < CLEAN_RUN.BITS.size(); ++i)
    bits.push_back(CLEAN_RUN.BITS[i].one);
  return bits;
}

TEST(DecoderRecovery, AWeakBitHasASmallMarginTheOthersAFullOne) {
  std::size_t weak = 8 * sector_byte(2, 40) + 3;
  Recorder r =
      DECODED(bits_flipped(CLEAN(), {1, weak / 8, static_cast<unsigned>(weak % 8)}, 1, true));
  ASSERT_GT(r.BITS.size(), weak);
  EXPECT_TRUE(r.GLITCHES_AT.empty());
  EXPECT_LT(r.BITS[weak].margin, kWeakMargin);
  // Part of a period's error counts against the next (a crossing moved late
  // makes the next period short): the bit after the weak one is less sure.
  for (std::size_t i = 0; i < r.BITS.size(); ++i) {
    if (i != weak) {
      EXPECT_GT(r.BITS[i].margin, i == weak + 1 ? 0.6f : 0.8f) << "bit " << i;
    }
  }
}

TEST(DecoderRecovery, AfterAClickTheBitsGoOnInStepWithThePulses) {
  const Recorder clean = DECODED(CLEAN());
  std::size_t click = 8 * sector_byte(1, 100);
  Recorder r = DECODED(clicked(CLEAN(), {1, click / 8, 0}, 40));
  ASSERT_EQ(r.GLITCHES_AT.size(), 1u);
  EXPECT_NEAR(static_cast<double>(r.GLITCHES_AT[0]), static_cast<double>(click), 2);
  // A few bits after the click on, what is read is the layout's bits, a
  // few bits early or late: the sink finds its place by content.
  std::vector<bool> after;
  for (std::size_t i = r.GLITCHES_AT[0] + 8; i < r.BITS.size(); ++i)
    after.push_back(r.BITS[i].one);
  std::vector<bool> expected = LAYOUT_BITS(clean, click + 16);
  ASSERT_GT(after.size(), 2000u);
  bool in_step = false;
  for (std::ptrdiff_t shift = 0; shift < 32 && !in_step; ++shift)
    in_step = std::equal(expected.begin(), expected.begin() + 1000, after.begin() + shift);
  EXPECT_TRUE(in_step);
}

TEST(DecoderRecovery, AGlitchTheSinkRefusesEndsTheBlock) {
  Recorder r = DECODED(clicked(CLEAN(), {1, sector_byte(1, 100), 0}, 40), false);
  ASSERT_EQ(r.GLITCHES_AT.size(), 1u);
  EXPECT_EQ(r.BITS_AFTER_REFUSAL, 0u);
  EXPECT_EQ(r.BITS.size(), r.GLITCHES_AT[0]);
}

// The bits of the data block all as the clean recording's, with no glitch.
void EXPECT_READ_AS(const Recorder& R, const Recorder& CLEAN_RUN) {
  EXPECT_TRUE(R.GLITCHES_AT.empty());
  ASSERT_EQ(R.BITS.size(), CLEAN_RUN.BITS.size());
  for (std::size_t i = 0; i < R.BITS.size(); ++i)
    ASSERT_EQ(R.BITS[i].one, CLEAN_RUN.BITS[i].one) << "bit " << i;
}

TEST(DecoderStages, ALeadSpoiltHereAndThereStillLocks) {
  const Recorder clean = DECODED(CLEAN());
  // Every 40th pulse of the data block's lead-in, up to its very last, with
  // its middle crossing 3 samples late: two periods out of step each time.
  Signal s = CLEAN();
  const auto lead = static_cast<std::size_t>(clean.DATA_START.lead_start);
  const auto sync = static_cast<std::size_t>(clean.DATA_START.sync);
  const std::size_t pulse = 2 * PRE_HALF;
  for (std::size_t p = lead + 20 * pulse; p + pulse <= sync; p += 40 * pulse) {
    for (std::size_t i = PRE_HALF; i < PRE_HALF + 3; ++i)
      s.s[p + i] = s.s[p];
  }
  Recorder r = DECODED(s);
  EXPECT_EQ(r.DATA_START.lead_start, clean.DATA_START.lead_start);
  EXPECT_EQ(r.DATA_START.sync, clean.DATA_START.sync);
  EXPECT_READ_AS(r, clean);
}

TEST(DecoderStages, ASpuriousPairOfCrossingsInsideAHalfIsJoinedUp) {
  const Recorder clean = DECODED(CLEAN());
  // Two samples of the other sign in the middle of the first half of every
  // 97th bit: a click, or a codec's ripple.
  Signal s = CLEAN();
  for (std::size_t i = 50; i < clean.BITS.size(); i += 97) {
    const auto mid = static_cast<std::size_t>(clean.BITS[i].start) + BT1_HALF / 2 - 1;
    s.s[mid] = -s.s[mid];
    s.s[mid + 1] = -s.s[mid + 1];
  }
  EXPECT_READ_AS(DECODED(s), clean);
}

TEST(DecoderStages, PulsesStretchedAfterAChangeOfBitAreLearnt) {
  const Recorder clean = DECODED(CLEAN());
  // After a change of bit, each 1 two samples long and each 0 two short, as
  // a steep band edge leaves them: each one sample from the usual 1/0
  // threshold.
  std::vector<PulseChange> changes;
  std::vector<std::size_t> changed;
  for (std::size_t i = 1; i < clean.BITS.size(); ++i) {
    if (clean.BITS[i].one == clean.BITS[i - 1].one) continue;
    changes.push_back({{1, i / 8, static_cast<unsigned>(i % 8)},
                       clean.BITS[i].one ? 2 * BT1_HALF + 2 : 2 * BT0_HALF - 2});
    changed.push_back(i);
  }
  Recorder r = DECODED(reshaped(CLEAN(), changes));
  EXPECT_READ_AS(r, clean);
  // Once a few hundred have been seen, they read as surely as the others.
  std::size_t sure = 0, later = 0;
  for (std::size_t i : changed) {
    if (i < 800) continue;
    ++later;
    if (r.BITS[i].margin > 0.8f) ++sure;
  }
  EXPECT_GT(sure, later * 95 / 100) << sure << " of " << later;
}

TEST(DecoderStages, ACrossingMovedIntoTheNextBitIsPlacedByIt) {
  const Recorder clean = DECODED(CLEAN());
  // In every 61st pair of 1 bits, the first's middle crossing 2 samples late
  // and its end 4 late: a 0's length, and a first half that does not tell
  // either. The bit after, short by as much, tells.
  Signal s = CLEAN();
  std::size_t moved = 0;
  for (std::size_t i = 50; i + 1 < clean.BITS.size(); i += 61) {
    if (!clean.BITS[i].one || !clean.BITS[i + 1].one) continue;
    const auto start = static_cast<std::size_t>(clean.BITS[i].start);
    for (std::size_t k = 0; k < 2; ++k)
      s.s[start + BT1_HALF + k] = s.s[start];
    for (std::size_t k = 0; k < 4; ++k)
      s.s[start + 2 * BT1_HALF + k] = s.s[start + BT1_HALF + 2];
    ++moved;
  }
  ASSERT_GT(moved, 20u);
  EXPECT_READ_AS(DECODED(s), clean);
}

// The clean recording with the crossing that starts bit I of the data block
// moved by SHIFT samples (late where positive), for bits I from the 50th
// whose bits before, at and after it are as WANT has them, at least STEP
// bits apart; MOVED counts them.
Signal EDGES_MOVED(const Recorder& CLEAN_RUN, std::size_t STEP, std::array<bool, 3> WANT, int SHIFT,
                   std::size_t& MOVED) {
  Signal s = CLEAN();
  MOVED = 0;
  for (std::size_t i = 50; i + 1 < CLEAN_RUN.BITS.size(); ++i) {
    if (CLEAN_RUN.BITS[i - 1].one != WANT[0] || CLEAN_RUN.BITS[i].one != WANT[1] ||
        CLEAN_RUN.BITS[i + 1].one != WANT[2])
      continue;
    const auto start = static_cast<std::size_t>(CLEAN_RUN.BITS[i].start);
    const std::size_t n = static_cast<std::size_t>(std::abs(SHIFT));
    // The half before runs on into the bit, or the bit's first half begins early.
    const float value = SHIFT > 0 ? s.s[start - 1] : s.s[start];
    const std::size_t from = SHIFT > 0 ? start : start - n;
    std::fill_n(s.s.begin() + static_cast<std::ptrdiff_t>(from), n, value);
    ++MOVED;
    i += STEP;
  }
  return s;
}

TEST(DecoderStages, ABitsStartMovedLateIsFittedWithItsPair) {
  const Recorder clean = DECODED(CLEAN());
  // Before a 0 between two 1 bits, the crossing 3 samples late: the 1
  // before reads 19 samples, still a 1 by its pair, and the 0 as much
  // short, 19, with the 1 after it as clean as ever. Taken from where the
  // 1 before puts it, the 0's start fits a 1 then a 1 as well as a 0 then
  // a 1; moved itself, it fits the 0 best.
  std::size_t moved = 0;
  const Signal s = EDGES_MOVED(clean, 67, {true, false, true}, 3, moved);
  ASSERT_GT(moved, 10u);
  EXPECT_READ_AS(DECODED(s), clean);
}

TEST(DecoderStages, ABitThatFallsWithTheDoubtfulOneBeforeItIsAsDoubtful) {
  const Recorder clean = DECODED(CLEAN());
  // Before a 0 between two 1 bits, the crossing 4 samples late: the 1
  // before reads 20 samples and the 0 as much shorter, 18, nearly as a 0
  // then a 1 would. Where the pair reads them so, both are wrong, and the
  // second as sure by its own length as the first is doubtful: both are
  // offered for repair, the second tied to the first.
  std::size_t moved = 0;
  const Signal s = EDGES_MOVED(clean, 67, {true, false, true}, 4, moved);
  ASSERT_GT(moved, 10u);
  const Recorder r = DECODED(s);
  ASSERT_EQ(r.BITS.size(), clean.BITS.size());
  std::size_t swapped = 0;
  for (std::size_t i = 1; i < r.BITS.size(); ++i) {
    if (r.BITS[i - 1].one == clean.BITS[i - 1].one || r.BITS[i].one == clean.BITS[i].one) continue;
    ++swapped;
    EXPECT_LT(r.BITS[i - 1].margin, kWeakMargin) << "bit " << i - 1;
    EXPECT_LT(r.BITS[i].margin, kWeakMargin) << "bit " << i;
    EXPECT_TRUE(r.BITS[i].tied) << "bit " << i;
  }
  EXPECT_GT(swapped, 5u);
}

// The clean recording with CHANGE(S, START) made to every STEPth 1 bit of
// the data block from its 50th bit, START the bit's first sample; CHANGED
// counts them.
template <class Change>
Signal AT_EVERY_ONE(const Recorder& CLEAN_RUN, std::size_t STEP, std::size_t& CHANGED,
                    Change CHANGE) {
  Signal s = CLEAN();
  CHANGED = 0;
  for (std::size_t i = 50; i < CLEAN_RUN.BITS.size(); i += STEP) {
    if (!CLEAN_RUN.BITS[i].one) continue;
    CHANGE(s, static_cast<std::size_t>(CLEAN_RUN.BITS[i].start));
    ++CHANGED;
  }
  return s;
}

TEST(DecoderStages, AHalfLostInNoiseIsSplitOut) {
  const Recorder clean = DECODED(CLEAN());
  // The second half of every 89th 1 bit so weak that it stays inside the
  // hysteresis: three halves seem one.
  std::size_t weakened = 0;
  const Signal s = AT_EVERY_ONE(clean, 89, weakened, [](Signal& S, std::size_t START) {
    for (std::size_t k = BT1_HALF; k < 2 * BT1_HALF; ++k)
      S.s[START + k] *= 0.1f;
  });
  ASSERT_GT(weakened, 20u);
  EXPECT_READ_AS(DECODED(s), clean);
}

TEST(DecoderStages, AHalfShrunkToASliverIsNoSpuriousPair) {
  const Recorder clean = DECODED(CLEAN());
  // The second half of every 97th 1 bit on the wrong side for its first 6
  // samples, as a codec smears a crossing: halves of 14, 2 and 8 samples,
  // which joined up would be one half of 24.
  const float level = *std::max_element(CLEAN().s.begin(), CLEAN().s.end());
  std::size_t shrunk = 0;
  const Signal s = AT_EVERY_ONE(clean, 97, shrunk, [level](Signal& S, std::size_t START) {
    const float side = S.s[START + 1] > 0 ? 1.0f : -1.0f;
    for (std::size_t k = BT1_HALF; k < BT1_HALF + 6; ++k)
      S.s[START + k] = 0.3f * side * level;
  });
  ASSERT_GT(shrunk, 20u);
  EXPECT_READ_AS(DECODED(s), clean);
}

TEST(DecoderStages, ASyncShortenedToTheFirstBitsGainIsFound) {
  const Recorder clean = DECODED(CLEAN());
  // The data block's sync 7 samples short, its first half the shortest, the
  // first bit's first half as much longer: as a band-limited line leaves
  // them, 11, 16 and 18 samples.
  Signal s = CLEAN();
  const auto sync = static_cast<std::size_t>(clean.DATA_START.sync);
  const float first = s.s[sync + 1], second = s.s[sync + SYN_HALF + 1];
  std::fill(s.s.begin() + static_cast<std::ptrdiff_t>(sync + SYN_HALF - 6),
            s.s.begin() + static_cast<std::ptrdiff_t>(sync + SYN_HALF), second);
  std::fill(s.s.begin() + static_cast<std::ptrdiff_t>(sync + 2 * SYN_HALF - 7),
            s.s.begin() + static_cast<std::ptrdiff_t>(sync + 2 * SYN_HALF), first);
  Recorder r = DECODED(s);
  EXPECT_EQ(r.DATA_START.inverted, clean.DATA_START.inverted);
  EXPECT_READ_AS(r, clean);
}

TEST(DecoderStages, ASyncStartsWithTheFirstHalfNoLeadHas) {
  const Recorder clean = DECODED(CLEAN());
  // The data block's sync as a line that cuts at 500 Hz, and noise, leave
  // it: its halves add up to less than halfway from a 0 bit to a sync, and
  // the next pair, its second half and the first bit's first, to more.
  // Either way its first half is longer than any lead's: 11 or 12 samples.
  // Where it started with the lead's last half shortened by a sample, it
  // passed for the lead's end.
  struct Case {
    const char* WHAT;
    std::size_t LEAD_LAST, FIRST, SECOND;
  };
  for (const Case& c : {Case{"both halves short", PRE_HALF, 12, 13},
                        Case{"its first half taken for the lead's", PRE_HALF - 1, 11, 16}}) {
    SCOPED_TRACE(c.WHAT);
    Signal s = CLEAN();
    const auto sync = static_cast<std::size_t>(clean.DATA_START.sync);
    const float high = s.s[sync + 1], low = s.s[sync + SYN_HALF + 1];
    const auto fill = [&s](std::size_t FROM, std::size_t TO, float V) {
      std::fill(s.s.begin() + static_cast<std::ptrdiff_t>(FROM),
                s.s.begin() + static_cast<std::ptrdiff_t>(TO), V);
    };
    const std::size_t start = sync - (PRE_HALF - c.LEAD_LAST);
    // The first bit's first half ends 2 samples early, as the sync's end
    // carried into it does.
    const std::size_t bit_middle = sync + 2 * SYN_HALF + BT0_HALF - 2;
    fill(start, start + c.FIRST, high);
    fill(start + c.FIRST, start + c.FIRST + c.SECOND, low);
    fill(start + c.FIRST + c.SECOND, bit_middle, high);
    fill(bit_middle, bit_middle + 2, low);
    Recorder r = DECODED(s);
    EXPECT_EQ(r.DATA_START.inverted, clean.DATA_START.inverted);
    EXPECT_EQ(r.DATA_START.sync, static_cast<SamplePos>(start));
    EXPECT_READ_AS(r, clean);
  }
}

TEST(DecoderStages, ALeadsHalfBeforeTheSyncIsNoSyncsHalf) {
  const Recorder clean = DECODED(CLEAN());
  // Before the data block's sync, the lead's halves 7, 11 and 9 samples,
  // and the sync's 18 and 16: the first period out of step ends the lead
  // three halves early, and the lead's last half and the sync's first come
  // to 27, a sync's length short of halfway from a 0 bit. That half is
  // still the lead's: it is no longer than a lead's half can be.
  Signal s = CLEAN();
  const auto sync = static_cast<std::size_t>(clean.DATA_START.sync);
  const float high = s.s[sync + 1];
  std::fill(s.s.begin() + static_cast<std::ptrdiff_t>(sync - 20),
            s.s.begin() + static_cast<std::ptrdiff_t>(sync - 2 * PRE_HALF), high);
  s.s[sync + SYN_HALF] = high;
  Recorder r = DECODED(s);
  EXPECT_EQ(r.DATA_START.inverted, clean.DATA_START.inverted);
  EXPECT_EQ(r.DATA_START.sync, clean.DATA_START.sync);
  EXPECT_READ_AS(r, clean);
}

TEST(DecoderStages, AFirstBitStretchedByTheSyncBeforeItIsABit) {
  const Recorder clean = DECODED(CLEAN());
  ASSERT_FALSE(clean.BITS[0].one);
  // The first half of the data block's first bit 7 samples longer, as a
  // high-pass carries the long sync pulse on into it: a period of 29 where
  // no later bit has more than 28.
  Signal s = CLEAN();
  const auto first = static_cast<std::size_t>(clean.BITS[0].start);
  s.s.insert(s.s.begin() + static_cast<std::ptrdiff_t>(first + 1), 7, s.s[first + 1]);
  EXPECT_READ_AS(DECODED(s), clean);
}

TEST(DecoderStages, ARippleBeforeTheLeadIsNoLeadOfItsOwn) {
  const Recorder clean = DECODED(CLEAN());
  // In the gap before the data block, 20 ms of a 15 kHz ripple at a third
  // of the signal's level, as a lossy codec leaves there: hundreds of even
  // halves, of a sample and a half.
  Signal s = CLEAN();
  const auto lead = static_cast<std::size_t>(clean.DATA_START.lead_start);
  const std::size_t ripple = static_cast<std::size_t>(s.rate * 0.02);
  const float level = 0.33f * *std::max_element(s.s.begin(), s.s.end());
  for (std::size_t i = lead - 6 - ripple; i < lead - 6; ++i)
    s.s[i] = level * static_cast<float>(
                         std::sin(2 * 3.14159265358979 * 15000 * static_cast<double>(i) / s.rate));
  Recorder r = DECODED(s);
  EXPECT_EQ(r.DATA_START.sync, clean.DATA_START.sync);
  EXPECT_READ_AS(r, clean);
}

}  // namespace
