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

const std::vector<std::uint8_t>& data() {
  static const auto kData = varied_bytes(600, 5);
  return kData;
}

const Signal& clean_signal() {
  static const Signal kS = tape_recording("EDGE", data());
  return kS;
}

// Takes every bit of the data block (the second block) and answers glitches
// as told.
struct Recorder : BlockSink {
  bool read_on = true;
  std::size_t blocks = 0;
  std::vector<BitRead> bits;             // of the data block
  std::vector<std::size_t> glitches_at;  // the bit count when each came
  std::size_t bits_after_refusal = 0;
  bool refused = false;

  BlockStart data_start;

  void block_start(const BlockStart& s) override {
    if (++blocks == 2) data_start = s;
    refused = false;
  }
  bool bit(const BitRead& b) override {
    if (blocks != 2) return true;
    if (refused) ++bits_after_refusal;
    bits.push_back(b);
    // The block's own length: its head, its sectors, nothing after.
    return bits.size() < 8 * (BLOCK_HEAD + 3 * SECTOR_FRAME + data().size());
  }
  bool glitch(SamplePos) override {
    if (blocks == 2) glitches_at.push_back(bits.size());
    refused = !read_on;
    return read_on;
  }
  void block_lost(SamplePos) override {}
};

Recorder decoded(const Signal& s, bool read_on = true) {
  Recorder r;
  r.read_on = read_on;
  const auto rate = static_cast<std::uint32_t>(s.rate);
  CrossingFinder f(rate);
  PulseDecoder d(rate, r);
  f.feed(s.s);
  d.read(f.found());
  f.finish();
  d.read(f.found());
  d.finish();
  return r;
}

// The data block's bits as the layout gives them, from byte FROM on.
std::vector<bool> layout_bits(const Recorder& clean_run, std::size_t from_bit) {
  std::vector<bool> bits;
  for (std::size_t i = from_bit; i < clean_run.bits.size(); ++i)
    bits.push_back(clean_run.bits[i].one);
  return bits;
}

TEST(DecoderRecovery, AWeakBitHasASmallMarginTheOthersAFullOne) {
  std::size_t weak = 8 * sector_byte(2, 40) + 3;
  Recorder r = decoded(
      bits_flipped(clean_signal(), {1, weak / 8, static_cast<unsigned>(weak % 8)}, 1, true));
  ASSERT_GT(r.bits.size(), weak);
  EXPECT_TRUE(r.glitches_at.empty());
  EXPECT_LT(r.bits[weak].margin, kWeakMargin);
  // Part of a period's error counts against the next (a crossing moved late
  // makes the next period short): the bit after the weak one is less sure.
  for (std::size_t i = 0; i < r.bits.size(); ++i) {
    if (i != weak) {
      EXPECT_GT(r.bits[i].margin, i == weak + 1 ? 0.6f : 0.8f) << "bit " << i;
    }
  }
}

TEST(DecoderRecovery, AfterAClickTheBitsGoOnInStepWithThePulses) {
  const Recorder clean = decoded(clean_signal());
  std::size_t click = 8 * sector_byte(1, 100);
  Recorder r = decoded(clicked(clean_signal(), {1, click / 8, 0}, 40));
  ASSERT_EQ(r.glitches_at.size(), 1u);
  EXPECT_NEAR(static_cast<double>(r.glitches_at[0]), static_cast<double>(click), 2);
  // A few bits after the click on, what is read is the layout's bits, a
  // few bits early or late: the sink finds its place by content.
  std::vector<bool> after;
  for (std::size_t i = r.glitches_at[0] + 8; i < r.bits.size(); ++i)
    after.push_back(r.bits[i].one);
  std::vector<bool> expected = layout_bits(clean, click + 16);
  ASSERT_GT(after.size(), 2000u);
  bool in_step = false;
  for (std::ptrdiff_t shift = 0; shift < 32 && !in_step; ++shift)
    in_step = std::equal(expected.begin(), expected.begin() + 1000, after.begin() + shift);
  EXPECT_TRUE(in_step);
}

TEST(DecoderRecovery, AGlitchTheSinkRefusesEndsTheBlock) {
  Recorder r = decoded(clicked(clean_signal(), {1, sector_byte(1, 100), 0}, 40), false);
  ASSERT_EQ(r.glitches_at.size(), 1u);
  EXPECT_EQ(r.bits_after_refusal, 0u);
  EXPECT_EQ(r.bits.size(), r.glitches_at[0]);
}

// The bits of the data block all as the clean recording's, with no glitch.
void expect_read_as(const Recorder& r, const Recorder& clean_run) {
  EXPECT_TRUE(r.glitches_at.empty());
  ASSERT_EQ(r.bits.size(), clean_run.bits.size());
  for (std::size_t i = 0; i < r.bits.size(); ++i)
    ASSERT_EQ(r.bits[i].one, clean_run.bits[i].one) << "bit " << i;
}

TEST(DecoderStages, ALeadSpoiltHereAndThereStillLocks) {
  const Recorder clean = decoded(clean_signal());
  // Every 40th pulse of the data block's lead-in, up to its very last, with
  // its middle crossing 3 samples late: two periods out of step each time.
  Signal s = clean_signal();
  const auto lead = static_cast<std::size_t>(clean.data_start.lead_start);
  const auto sync = static_cast<std::size_t>(clean.data_start.sync);
  const std::size_t pulse = 2 * PRE_HALF;
  for (std::size_t p = lead + 20 * pulse; p + pulse <= sync; p += 40 * pulse) {
    for (std::size_t i = PRE_HALF; i < PRE_HALF + 3; ++i)
      s.s[p + i] = s.s[p];
  }
  Recorder r = decoded(s);
  EXPECT_EQ(r.data_start.lead_start, clean.data_start.lead_start);
  EXPECT_EQ(r.data_start.sync, clean.data_start.sync);
  expect_read_as(r, clean);
}

TEST(DecoderStages, ASpuriousPairOfCrossingsInsideAHalfIsJoinedUp) {
  const Recorder clean = decoded(clean_signal());
  // Two samples of the other sign in the middle of the first half of every
  // 97th bit: a click, or a codec's ripple.
  Signal s = clean_signal();
  for (std::size_t i = 50; i < clean.bits.size(); i += 97) {
    const auto mid = static_cast<std::size_t>(clean.bits[i].start) + BT1_HALF / 2 - 1;
    s.s[mid] = -s.s[mid];
    s.s[mid + 1] = -s.s[mid + 1];
  }
  expect_read_as(decoded(s), clean);
}

TEST(DecoderStages, PulsesStretchedAfterAChangeOfBitAreLearnt) {
  const Recorder clean = decoded(clean_signal());
  // After a change of bit, each 1 two samples long and each 0 two short, as
  // a steep band edge leaves them: each one sample from the usual 1/0
  // threshold.
  std::vector<PulseChange> changes;
  std::vector<std::size_t> changed;
  for (std::size_t i = 1; i < clean.bits.size(); ++i) {
    if (clean.bits[i].one == clean.bits[i - 1].one) continue;
    changes.push_back({{1, i / 8, static_cast<unsigned>(i % 8)},
                       clean.bits[i].one ? 2 * BT1_HALF + 2 : 2 * BT0_HALF - 2});
    changed.push_back(i);
  }
  Recorder r = decoded(reshaped(clean_signal(), changes));
  expect_read_as(r, clean);
  // Once a few hundred have been seen, they read as surely as the others.
  std::size_t sure = 0, later = 0;
  for (std::size_t i : changed) {
    if (i < 800) continue;
    ++later;
    if (r.bits[i].margin > 0.8f) ++sure;
  }
  EXPECT_GT(sure, later * 95 / 100) << sure << " of " << later;
}

TEST(DecoderStages, ACrossingMovedIntoTheNextBitIsPlacedByIt) {
  const Recorder clean = decoded(clean_signal());
  // In every 61st pair of 1 bits, the first's middle crossing 2 samples late
  // and its end 4 late: a 0's length, and a first half that does not tell
  // either. The bit after, short by as much, tells.
  Signal s = clean_signal();
  std::size_t moved = 0;
  for (std::size_t i = 50; i + 1 < clean.bits.size(); i += 61) {
    if (!clean.bits[i].one || !clean.bits[i + 1].one) continue;
    const auto start = static_cast<std::size_t>(clean.bits[i].start);
    for (std::size_t k = 0; k < 2; ++k)
      s.s[start + BT1_HALF + k] = s.s[start];
    for (std::size_t k = 0; k < 4; ++k)
      s.s[start + 2 * BT1_HALF + k] = s.s[start + BT1_HALF + 2];
    ++moved;
  }
  ASSERT_GT(moved, 20u);
  expect_read_as(decoded(s), clean);
}

// The clean recording with the crossing that starts bit I of the data block
// moved by SHIFT samples (late where positive), for bits I from the 50th
// whose bits before, at and after it are as WANT has them, at least STEP
// bits apart; MOVED counts them.
Signal edges_moved(const Recorder& clean_run, std::size_t step, std::array<bool, 3> want, int shift,
                   std::size_t& moved) {
  Signal s = clean_signal();
  moved = 0;
  for (std::size_t i = 50; i + 1 < clean_run.bits.size(); ++i) {
    if (clean_run.bits[i - 1].one != want[0] || clean_run.bits[i].one != want[1] ||
        clean_run.bits[i + 1].one != want[2])
      continue;
    const auto start = static_cast<std::size_t>(clean_run.bits[i].start);
    const std::size_t n = static_cast<std::size_t>(std::abs(shift));
    // The half before runs on into the bit, or the bit's first half begins early.
    const float value = shift > 0 ? s.s[start - 1] : s.s[start];
    const std::size_t from = shift > 0 ? start : start - n;
    std::fill_n(s.s.begin() + static_cast<std::ptrdiff_t>(from), n, value);
    ++moved;
    i += step;
  }
  return s;
}

TEST(DecoderStages, ABitsStartMovedLateIsFittedWithItsPair) {
  const Recorder clean = decoded(clean_signal());
  // Before a 0 between two 1 bits, the crossing 3 samples late: the 1
  // before reads 19 samples, still a 1 by its pair, and the 0 as much
  // short, 19, with the 1 after it as clean as ever. Taken from where the
  // 1 before puts it, the 0's start fits a 1 then a 1 as well as a 0 then
  // a 1; moved itself, it fits the 0 best.
  std::size_t moved = 0;
  const Signal s = edges_moved(clean, 67, {true, false, true}, 3, moved);
  ASSERT_GT(moved, 10u);
  expect_read_as(decoded(s), clean);
}

TEST(DecoderStages, ABitThatFallsWithTheDoubtfulOneBeforeItIsAsDoubtful) {
  const Recorder clean = decoded(clean_signal());
  // Before a 0 between two 1 bits, the crossing 4 samples late: the 1
  // before reads 20 samples and the 0 as much shorter, 18, nearly as a 0
  // then a 1 would. Where the pair reads them so, both are wrong, and the
  // second as sure by its own length as the first is doubtful: both are
  // offered for repair, the second tied to the first.
  std::size_t moved = 0;
  const Signal s = edges_moved(clean, 67, {true, false, true}, 4, moved);
  ASSERT_GT(moved, 10u);
  const Recorder r = decoded(s);
  ASSERT_EQ(r.bits.size(), clean.bits.size());
  std::size_t swapped = 0;
  for (std::size_t i = 1; i < r.bits.size(); ++i) {
    if (r.bits[i - 1].one == clean.bits[i - 1].one || r.bits[i].one == clean.bits[i].one) continue;
    ++swapped;
    EXPECT_LT(r.bits[i - 1].margin, kWeakMargin) << "bit " << i - 1;
    EXPECT_LT(r.bits[i].margin, kWeakMargin) << "bit " << i;
    EXPECT_TRUE(r.bits[i].tied) << "bit " << i;
  }
  EXPECT_GT(swapped, 5u);
}

// The clean recording with CHANGE(S, START) made to every STEPth 1 bit of
// the data block from its 50th bit, START the bit's first sample; CHANGED
// counts them.
template <class Change>
Signal at_every_one(const Recorder& clean_run, std::size_t step, std::size_t& changed,
                    Change change) {
  Signal s = clean_signal();
  changed = 0;
  for (std::size_t i = 50; i < clean_run.bits.size(); i += step) {
    if (!clean_run.bits[i].one) continue;
    change(s, static_cast<std::size_t>(clean_run.bits[i].start));
    ++changed;
  }
  return s;
}

TEST(DecoderStages, AHalfLostInNoiseIsSplitOut) {
  const Recorder clean = decoded(clean_signal());
  // The second half of every 89th 1 bit so weak that it stays inside the
  // hysteresis: three halves seem one.
  std::size_t weakened = 0;
  const Signal changed = at_every_one(clean, 89, weakened, [](Signal& s, std::size_t start) {
    for (std::size_t k = BT1_HALF; k < 2 * BT1_HALF; ++k)
      s.s[start + k] *= 0.1f;
  });
  ASSERT_GT(weakened, 20u);
  expect_read_as(decoded(changed), clean);
}

TEST(DecoderStages, AHalfShrunkToASliverIsNoSpuriousPair) {
  const Recorder clean = decoded(clean_signal());
  // The second half of every 97th 1 bit on the wrong side for its first 6
  // samples, as a codec smears a crossing: halves of 14, 2 and 8 samples,
  // which joined up would be one half of 24.
  const float level = *std::max_element(clean_signal().s.begin(), clean_signal().s.end());
  std::size_t shrunk = 0;
  const Signal changed = at_every_one(clean, 97, shrunk, [level](Signal& s, std::size_t start) {
    const float side = s.s[start + 1] > 0 ? 1.0f : -1.0f;
    for (std::size_t k = BT1_HALF; k < BT1_HALF + 6; ++k)
      s.s[start + k] = 0.3f * side * level;
  });
  ASSERT_GT(shrunk, 20u);
  expect_read_as(decoded(changed), clean);
}

TEST(DecoderStages, ASyncShortenedToTheFirstBitsGainIsFound) {
  const Recorder clean = decoded(clean_signal());
  // The data block's sync 7 samples short, its first half the shortest, the
  // first bit's first half as much longer: as a band-limited line leaves
  // them, 11, 16 and 18 samples.
  Signal s = clean_signal();
  const auto sync = static_cast<std::size_t>(clean.data_start.sync);
  const float first = s.s[sync + 1], second = s.s[sync + SYN_HALF + 1];
  std::fill(s.s.begin() + static_cast<std::ptrdiff_t>(sync + SYN_HALF - 6),
            s.s.begin() + static_cast<std::ptrdiff_t>(sync + SYN_HALF), second);
  std::fill(s.s.begin() + static_cast<std::ptrdiff_t>(sync + 2 * SYN_HALF - 7),
            s.s.begin() + static_cast<std::ptrdiff_t>(sync + 2 * SYN_HALF), first);
  Recorder r = decoded(s);
  EXPECT_EQ(r.data_start.inverted, clean.data_start.inverted);
  expect_read_as(r, clean);
}

TEST(DecoderStages, ASyncStartsWithTheFirstHalfNoLeadHas) {
  const Recorder clean = decoded(clean_signal());
  // The data block's sync as a line that cuts at 500 Hz, and noise, leave
  // it: its halves add up to less than halfway from a 0 bit to a sync, and
  // the next pair, its second half and the first bit's first, to more.
  // Either way its first half is longer than any lead's: 11 or 12 samples.
  // Where it started with the lead's last half shortened by a sample, it
  // passed for the lead's end.
  struct Case {
    const char* what;
    std::size_t lead_last, first, second;
  };
  for (const Case& c : {Case{"both halves short", PRE_HALF, 12, 13},
                        Case{"its first half taken for the lead's", PRE_HALF - 1, 11, 16}}) {
    SCOPED_TRACE(c.what);
    Signal s = clean_signal();
    const auto sync = static_cast<std::size_t>(clean.data_start.sync);
    const float high = s.s[sync + 1], low = s.s[sync + SYN_HALF + 1];
    const auto fill = [&s](std::size_t from, std::size_t to, float v) {
      std::fill(s.s.begin() + static_cast<std::ptrdiff_t>(from),
                s.s.begin() + static_cast<std::ptrdiff_t>(to), v);
    };
    const std::size_t start = sync - (PRE_HALF - c.lead_last);
    // The first bit's first half ends 2 samples early, as the sync's end
    // carried into it does.
    const std::size_t bit_middle = sync + 2 * SYN_HALF + BT0_HALF - 2;
    fill(start, start + c.first, high);
    fill(start + c.first, start + c.first + c.second, low);
    fill(start + c.first + c.second, bit_middle, high);
    fill(bit_middle, bit_middle + 2, low);
    Recorder r = decoded(s);
    EXPECT_EQ(r.data_start.inverted, clean.data_start.inverted);
    EXPECT_EQ(r.data_start.sync, static_cast<SamplePos>(start));
    expect_read_as(r, clean);
  }
}

TEST(DecoderStages, ALeadsHalfBeforeTheSyncIsNoSyncsHalf) {
  const Recorder clean = decoded(clean_signal());
  // Before the data block's sync, the lead's halves 7, 11 and 9 samples,
  // and the sync's 18 and 16: the first period out of step ends the lead
  // three halves early, and the lead's last half and the sync's first come
  // to 27, a sync's length short of halfway from a 0 bit. That half is
  // still the lead's: it is no longer than a lead's half can be.
  Signal s = clean_signal();
  const auto sync = static_cast<std::size_t>(clean.data_start.sync);
  const float high = s.s[sync + 1];
  std::fill(s.s.begin() + static_cast<std::ptrdiff_t>(sync - 20),
            s.s.begin() + static_cast<std::ptrdiff_t>(sync - 2 * PRE_HALF), high);
  s.s[sync + SYN_HALF] = high;
  Recorder r = decoded(s);
  EXPECT_EQ(r.data_start.inverted, clean.data_start.inverted);
  EXPECT_EQ(r.data_start.sync, clean.data_start.sync);
  expect_read_as(r, clean);
}

TEST(DecoderStages, AFirstBitStretchedByTheSyncBeforeItIsABit) {
  const Recorder clean = decoded(clean_signal());
  ASSERT_FALSE(clean.bits[0].one);
  // The first half of the data block's first bit 7 samples longer, as a
  // high-pass carries the long sync pulse on into it: a period of 29 where
  // no later bit has more than 28.
  Signal s = clean_signal();
  const auto first = static_cast<std::size_t>(clean.bits[0].start);
  s.s.insert(s.s.begin() + static_cast<std::ptrdiff_t>(first + 1), 7, s.s[first + 1]);
  expect_read_as(decoded(s), clean);
}

TEST(DecoderStages, ARippleBeforeTheLeadIsNoLeadOfItsOwn) {
  const Recorder clean = decoded(clean_signal());
  // In the gap before the data block, 20 ms of a 15 kHz ripple at a third
  // of the signal's level, as a lossy codec leaves there: hundreds of even
  // halves, of a sample and a half.
  Signal s = clean_signal();
  const auto lead = static_cast<std::size_t>(clean.data_start.lead_start);
  const std::size_t ripple = static_cast<std::size_t>(s.rate * 0.02);
  const float level = 0.33f * *std::max_element(s.s.begin(), s.s.end());
  for (std::size_t i = lead - 6 - ripple; i < lead - 6; ++i)
    s.s[i] = level * static_cast<float>(
                         std::sin(2 * 3.14159265358979 * 15000 * static_cast<double>(i) / s.rate));
  Recorder r = decoded(s);
  EXPECT_EQ(r.data_start.sync, clean.data_start.sync);
  expect_read_as(r, clean);
}

}  // namespace
