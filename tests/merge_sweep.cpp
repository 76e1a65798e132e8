// How far the merge's mark of other data sits from damage, and whether two
// versions under one name ever merge into an intact file that is neither:
// the figures docs/recovery.md gives. Damaged takes of one file, each merged
// with a clean take in either order, must never be told apart; the most
// bytes a damaged copy differs by, of those it read soundly, shows the
// margin. Then two versions, each take damaged in one sector, merged for
// every two sectors. A measurement, not a test: run it by hand after a
// change to the decoder, the parser or the merge.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "format/tape_layout.h"
#include "scan/merge/take_merge.h"
#include "tests/support/bytes.h"
#include "tests/support/tape_damage.h"
#include "tests/support/wav_signal.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

constexpr std::size_t SIZE = 1000;  // four sectors, the last of 232 bytes

const std::vector<std::uint8_t>& DATA() {
  static const auto data = varied_bytes(SIZE, 5);
  return data;
}

const Signal& CLEAN() {
  static const Signal s = tape_recording("MERGE", DATA());
  return s;
}

struct DamageTally {
  std::size_t TAKES = 0, TOLD_APART = 0, COPIES = 0;
  std::size_t MOVED = 0;         // damaged copies not where the layout puts them
  std::size_t MOST = 0, OF = 0;  // the largest share of differing bytes: MOST of OF
};

bool ANY_TOLD_APART(const std::vector<MergedFile>& MERGED) {
  for (const MergedFile& m : MERGED) {
    if (!m.told_apart.empty()) return true;
  }
  return false;
}

// A damaged take of the clean file, merged with a clean take either way; and
// each of its damaged copies against the true sector of its place. Takes
// whose head block was not read match nothing and are left out.
void TALLY(const Signal& DAMAGED, DamageTally& T) {
  std::vector<TapeFile> files = scanned_files(DAMAGED);
  if (files.empty() || !files[0].data || !files[0].head || !files[0].head->complete) return;
  std::vector<TapeFile> clean = scanned_files(CLEAN());
  ++T.TAKES;
  std::vector<std::vector<TapeFile>> one_way = {files, clean}, other_way = {clean, files};
  if (ANY_TOLD_APART(merge_takes(one_way)) || ANY_TOLD_APART(merge_takes(other_way)))
    ++T.TOLD_APART;
  const TapeBlock& b = *files[0].data;
  for (std::size_t place = 0; place < b.sectors.size() && place < SECTORS_FOR(SIZE); ++place) {
    const SectorInfo& s = b.sectors[place];
    if (s.crc_ok) continue;
    ++T.COPIES;
    // As the merge compares it: only where the layout puts it, and up to
    // the glitch if one broke it.
    std::size_t start = s.offset + 2, n = s.length;
    if (s.offset != BLOCK_HEAD + place * (SECTOR_SIZE + SECTOR_FRAME)) {
      ++T.MOVED;
      continue;
    }
    if (s.glitch) {
      n = 0;
      while (n < s.length && start + n < b.byte_pos.size() && b.byte_pos[start + n] < *s.glitch)
        ++n;
    }
    std::size_t truth = place * SECTOR_SIZE;
    n = std::min(n, SIZE - truth);
    std::size_t differing =
        differing_bytes(std::span(b.bytes).subspan(start, n), std::span(DATA()).subspan(truth, n));
    if (differing * std::max<std::size_t>(T.OF, 1) > T.MOST * n) {
      T.MOST = differing;
      T.OF = n;
    }
  }
}

void PRINT(const char* WHAT, const DamageTally& T) {
  std::printf(
      "%-10s %4zu takes, %zu told apart; %4zu damaged copies (%zu moved), most differing %zu of "
      "%zu\n",
      WHAT, T.TAKES, T.TOLD_APART, T.COPIES, T.MOVED, T.MOST, T.OF);
}

// SAMPLES samples of IN from bit AT on replaced by noise at full swing, from
// a fixed seed: a burst that the decoder reads partly as bits.
Signal BURST(const Signal& IN, BitPlace AT, std::size_t SAMPLES, unsigned SEED) {
  Signal marked = clicked(IN, AT, 1, 2.0f);  // finds the place: the one sample above full scale
  Signal out = IN;
  std::size_t start = 0;
  while (start < marked.s.size() && marked.s[start] < 1.5f)
    ++start;
  std::uint32_t state = SEED * 2654435761u + 1;
  for (std::size_t i = start; i < std::min(out.s.size(), start + SAMPLES); ++i) {
    state = state * 1664525u + 1013904223u;
    out.s[i] = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
  return out;
}

TEST(MergeSweep, DamageIsNeverOtherData) {
  DamageTally clicks, bits, noise, dropouts, bursts;
  for (unsigned sector = 1; sector <= 4; ++sector) {
    for (std::size_t samples : {10u, 20u, 40u, 80u, 160u, 320u, 640u, 1280u, 2560u}) {
      for (std::size_t byte : {0u, 1u, 50u, 128u, 200u, 231u, 250u}) {
        if (byte >= SECTOR_DATA_BYTES(SIZE, sector)) continue;
        for (float level : {0.9f, -0.9f})
          TALLY(clicked(CLEAN(), {1, sector_byte(sector, byte), 2}, samples, level), clicks);
      }
    }
    for (std::size_t samples : {20u, 50u, 100u, 200u, 400u, 800u, 1600u, 3200u}) {
      for (std::size_t byte : {1u, 100u, 200u}) {
        for (unsigned seed = 1; seed <= 3; ++seed)
          TALLY(BURST(CLEAN(), {1, sector_byte(sector, byte), 2}, samples, seed), bursts);
      }
    }
    for (std::size_t count : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u, 55u, 89u}) {
      for (std::size_t byte : {0u, 100u, 200u}) {
        for (bool weak : {false, true})
          TALLY(bits_flipped(CLEAN(), {1, sector_byte(sector, byte), 1}, count, weak), bits);
      }
    }
  }
  for (double snr : {7.0, 7.5, 8.0, 8.5, 9.0, 9.5, 10.0, 11.0, 12.0}) {
    for (unsigned seed = 1; seed <= 24; ++seed) {
      TALLY(with_noise(CLEAN(), snr, seed), noise);
      TALLY(channel_noise(CLEAN(), 300, 5000, snr, seed), noise);
    }
  }
  for (double db : {-20.0, -30.0, -40.0, -60.0, -80.0}) {
    for (double seconds : {0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2}) {
      for (double every : {0.37, 0.5, 0.9})
        TALLY(with_dropouts(CLEAN(), db, seconds, every), dropouts);
    }
  }
  PRINT("clicks", clicks);
  PRINT("bad bits", bits);
  PRINT("noise", noise);
  PRINT("dropouts", dropouts);
  PRINT("bursts", bursts);
  for (const DamageTally* t : {&clicks, &bits, &noise, &dropouts, &bursts})
    EXPECT_EQ(t->TOLD_APART, 0u);
}

// Merged from two versions: told apart, not intact, intact as one of them,
// or intact as neither, which must never be.
TEST(MergeSweep, VersionsNeverMergeIntoNeither) {
  using Damage = std::function<Signal(const Signal&, unsigned)>;
  const std::vector<std::pair<const char*, Damage>> damages = {
      {"bad bits",
       [](const Signal& S, unsigned N) {
         return bits_flipped(S, {1, sector_byte(N, 100), 3}, 2);
       }},
      {"clicks",
       [](const Signal& S, unsigned N) {
         return clicked(S, {1, sector_byte(N, 30), 3}, 40);
       }},
  };
  for (const auto& [name, damage] : damages) {
    std::vector<std::vector<TapeFile>> first;
    for (unsigned a = 1; a <= 4; ++a)
      first.push_back(scanned_files(damage(CLEAN(), a)));
    std::size_t merges = 0, apart = 0, not_intact = 0, one_version = 0, neither = 0;
    for (std::size_t put_in : {0u, 1u, 2u, 5u}) {  // 0: one byte changed
      for (std::size_t at = 3; at < SIZE; at += 37) {
        auto other = DATA();
        if (put_in == 0) {
          other[at] ^= 0x21;
        } else {
          other.insert(other.begin() + static_cast<std::ptrdiff_t>(at), put_in, 0x41);
          other.resize(SIZE);
        }
        Signal recording = tape_recording("MERGE", other);
        for (unsigned b = 1; b <= 4; ++b) {
          std::vector<TapeFile> second = scanned_files(damage(recording, b));
          for (unsigned a = 1; a <= 4; ++a) {
            if (a == b) continue;
            std::vector<std::vector<TapeFile>> takes = {first[a - 1], second};
            std::vector<MergedFile> merged = merge_takes(takes);
            ++merges;
            if (ANY_TOLD_APART(merged)) {
              ++apart;
            } else if (merged.size() != 1 || !merged[0].intact()) {
              ++not_intact;
            } else if (merged[0].tape.content == DATA() || merged[0].tape.content == other) {
              ++one_version;
            } else {
              ++neither;
            }
          }
        }
      }
    }
    std::printf("%-10s %4zu merges: %zu told apart, %zu not intact, %zu one version, %zu neither\n",
                name, merges, apart, not_intact, one_version, neither);
    EXPECT_EQ(neither, 0u) << name;
  }
}

}  // namespace
