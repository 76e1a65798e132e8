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

constexpr std::size_t kSize = 1000;  // four sectors, the last of 232 bytes

const std::vector<std::uint8_t>& data() {
  static const auto kData = varied_bytes(kSize, 5);
  return kData;
}

const Signal& clean_recording() {
  static const Signal kS = tape_recording("MERGE", data());
  return kS;
}

struct DamageTally {
  std::size_t takes = 0, told_apart = 0, copies = 0;
  std::size_t moved = 0;         // damaged copies not where the layout puts them
  std::size_t most = 0, of = 0;  // the largest share of differing bytes: MOST of OF
};

bool any_told_apart(const std::vector<MergedFile>& merged) {
  for (const MergedFile& m : merged) {
    if (!m.told_apart.empty()) return true;
  }
  return false;
}

// A damaged take of the clean file, merged with a clean take either way; and
// each of its damaged copies against the true sector of its place. Takes
// whose head block was not read match nothing and are left out.
void tally(const Signal& damaged, DamageTally& t) {
  std::vector<TapeFile> files = scanned_files(damaged);
  if (files.empty() || !files[0].data || !files[0].head || !files[0].head->complete) return;
  std::vector<TapeFile> clean = scanned_files(clean_recording());
  ++t.takes;
  std::vector<std::vector<TapeFile>> one_way = {files, clean}, other_way = {clean, files};
  if (any_told_apart(merge_takes(one_way)) || any_told_apart(merge_takes(other_way)))
    ++t.told_apart;
  const TapeBlock& b = *files[0].data;
  for (std::size_t place = 0; place < b.sectors.size() && place < SECTORS_FOR(kSize); ++place) {
    const SectorInfo& s = b.sectors[place];
    if (s.crc_ok) continue;
    ++t.copies;
    // As the merge compares it: only where the layout puts it, and up to
    // the glitch if one broke it.
    std::size_t start = s.offset + 2, n = s.length;
    if (s.offset != BLOCK_HEAD + place * (SECTOR_SIZE + SECTOR_FRAME)) {
      ++t.moved;
      continue;
    }
    if (s.glitch) {
      n = 0;
      while (n < s.length && start + n < b.byte_pos.size() && b.byte_pos[start + n] < *s.glitch)
        ++n;
    }
    std::size_t truth = place * SECTOR_SIZE;
    n = std::min(n, kSize - truth);
    std::size_t differing =
        differing_bytes(std::span(b.bytes).subspan(start, n), std::span(data()).subspan(truth, n));
    if (differing * std::max<std::size_t>(t.of, 1) > t.most * n) {
      t.most = differing;
      t.of = n;
    }
  }
}

void print(const char* what, const DamageTally& t) {
  std::printf(
      "%-10s %4zu takes, %zu told apart; %4zu damaged copies (%zu moved), most differing %zu of "
      "%zu\n",
      what, t.takes, t.told_apart, t.copies, t.moved, t.most, t.of);
}

// SAMPLES samples of IN from bit AT on replaced by noise at full swing, from
// a fixed seed: a burst that the decoder reads partly as bits.
Signal burst(const Signal& in, BitPlace at, std::size_t samples, unsigned seed) {
  Signal marked = clicked(in, at, 1, 2.0f);  // finds the place: the one sample above full scale
  Signal out = in;
  std::size_t start = 0;
  while (start < marked.s.size() && marked.s[start] < 1.5f)
    ++start;
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = start; i < std::min(out.s.size(), start + samples); ++i) {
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
        if (byte >= SECTOR_DATA_BYTES(kSize, sector)) continue;
        for (float level : {0.9f, -0.9f})
          tally(clicked(clean_recording(), {1, sector_byte(sector, byte), 2}, samples, level),
                clicks);
      }
    }
    for (std::size_t samples : {20u, 50u, 100u, 200u, 400u, 800u, 1600u, 3200u}) {
      for (std::size_t byte : {1u, 100u, 200u}) {
        for (unsigned seed = 1; seed <= 3; ++seed)
          tally(burst(clean_recording(), {1, sector_byte(sector, byte), 2}, samples, seed), bursts);
      }
    }
    for (std::size_t count : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u, 55u, 89u}) {
      for (std::size_t byte : {0u, 100u, 200u}) {
        for (bool weak : {false, true})
          tally(bits_flipped(clean_recording(), {1, sector_byte(sector, byte), 1}, count, weak),
                bits);
      }
    }
  }
  for (double snr : {7.0, 7.5, 8.0, 8.5, 9.0, 9.5, 10.0, 11.0, 12.0}) {
    for (unsigned seed = 1; seed <= 24; ++seed) {
      tally(with_noise(clean_recording(), snr, seed), noise);
      tally(channel_noise(clean_recording(), 300, 5000, snr, seed), noise);
    }
  }
  for (double db : {-20.0, -30.0, -40.0, -60.0, -80.0}) {
    for (double seconds : {0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2}) {
      for (double every : {0.37, 0.5, 0.9})
        tally(with_dropouts(clean_recording(), db, seconds, every), dropouts);
    }
  }
  print("clicks", clicks);
  print("bad bits", bits);
  print("noise", noise);
  print("dropouts", dropouts);
  print("bursts", bursts);
  for (const DamageTally* t : {&clicks, &bits, &noise, &dropouts, &bursts})
    EXPECT_EQ(t->told_apart, 0u);
}

// Merged from two versions: told apart, not intact, intact as one of them,
// or intact as neither, which must never be.
TEST(MergeSweep, VersionsNeverMergeIntoNeither) {
  using Damage = std::function<Signal(const Signal&, unsigned)>;
  const std::vector<std::pair<const char*, Damage>> damages = {
      {"bad bits",
       [](const Signal& s, unsigned n) {
         return bits_flipped(s, {1, sector_byte(n, 100), 3}, 2);
       }},
      {"clicks",
       [](const Signal& s, unsigned n) {
         return clicked(s, {1, sector_byte(n, 30), 3}, 40);
       }},
  };
  for (const auto& [name, damage] : damages) {
    std::vector<std::vector<TapeFile>> first;
    for (unsigned a = 1; a <= 4; ++a)
      first.push_back(scanned_files(damage(clean_recording(), a)));
    std::size_t merges = 0, apart = 0, not_intact = 0, one_version = 0, neither = 0;
    for (std::size_t put_in : {0u, 1u, 2u, 5u}) {  // 0: one byte changed
      for (std::size_t at = 3; at < kSize; at += 37) {
        auto other = data();
        if (put_in == 0) {
          other[at] ^= 0x21;
        } else {
          other.insert(other.begin() + static_cast<std::ptrdiff_t>(at), put_in, 0x41);
          other.resize(kSize);
        }
        Signal recording = tape_recording("MERGE", other);
        for (unsigned b = 1; b <= 4; ++b) {
          std::vector<TapeFile> second = scanned_files(damage(recording, b));
          for (unsigned a = 1; a <= 4; ++a) {
            if (a == b) continue;
            std::vector<std::vector<TapeFile>> takes = {first[a - 1], second};
            std::vector<MergedFile> merged = merge_takes(takes);
            ++merges;
            if (any_told_apart(merged)) {
              ++apart;
            } else if (merged.size() != 1 || !merged[0].intact()) {
              ++not_intact;
            } else if (merged[0].tape.content == data() || merged[0].tape.content == other) {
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
