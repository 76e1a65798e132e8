// Damaged CAS files through the real program. Valid files are damaged at
// random (cut short in every region of the header and data, header bytes and
// identification byte overwritten, totals wrapped below the header size or
// beyond 16 bits, bytes added at the end, nothing at all) and each one is
// converted. Whatever the damage: the process ends by itself, with 0, 1 or
// 100, without a sanitizer report, the CAS file is as it was, and the WAV file
// is either a complete recording or the bare header. The status is also
// worked out from the bytes beforehand, and a status-0 recording must decode
// back to exactly the data the CAS file holds.
//
// The cases come from a fixed seed, split into shards that ctest runs in
// parallel; a failure names the seed, shard and case. TAPETONE_DAMAGE_SEED
// sets another seed for a longer hunt.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "format/cas_header.h"
#include "format/tape_layout.h"
#include "signal/wav_stream.h"
#include "tests/support/bytes.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/run_checks.h"
#include "tests/support/stop_report.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

constexpr std::uint64_t kDefaultSeed = 20261218;
constexpr int kShards = 8;
constexpr int kCasesPerShard = 40;

constexpr std::size_t kHeader = CAS_HEADER_SIZE;

std::uint64_t damage_seed() {
  const char* text = std::getenv("TAPETONE_DAMAGE_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 0) : kDefaultSeed;
}

struct Random {
  std::mt19937_64 engine;
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(engine()); }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (auto& x : b)
      x = byte();
    return b;
  }
};

struct Damaged {
  std::vector<std::uint8_t> cas;
  std::string how;
};

void store_total(std::vector<std::uint8_t>& cas, std::uint32_t total) {
  put_le(cas, CAS_AT_BLOCKS, total / CAS_BLOCK, 2);
  put_le(cas, CAS_AT_LAST_BLOCK, total % CAS_BLOCK, 2);
}

// Data sizes around the sector boundaries, a few larger ones, the largest.
std::size_t data_size(Random& r) {
  static const std::vector<std::size_t> kEdges = {0, 1, 2, 127, 128, 255, 256, 257, 511, 512, 513};
  switch (r.below(16)) {
    case 0:
      return r.between(1000, 6000);
    case 1:
      return r.below(32) == 0 ? MAX_TAPE_DATA : 765;
    default:
      return r.below(2) == 0 ? kEdges[r.below(kEdges.size())] : r.below(900);
  }
}

std::vector<std::uint8_t> valid_cas(Random& r) {
  return make_cas({.data = r.bytes(data_size(r)),
                   .type = r.byte(),
                   .size_word = static_cast<std::uint16_t>(r.engine()),
                   .autostart = r.byte()});
}

// Cut the file at an offset inside one region: the identification byte, the
// unused byte, the total, the unused run, type, size word, autostart, the
// second unused run, just after the header, inside the data, one byte short.
void truncate(Random& random, Damaged& d) {
  struct Region {
    std::size_t from, to;
    const char* name;
  };
  static const std::vector<Region> kRegions = {
      {0, 0, "empty"},
      {CAS_AT_PROTECTION, CAS_AT_PROTECTION, "after the id"},
      {CAS_AT_BLOCKS, CAS_AT_LAST_BLOCK + 1, "in the total"},
      {CAS_AT_UNUSED, CAS_AT_TYPE - 1, "in unused"},
      {CAS_AT_TYPE, CAS_AT_TYPE, "at the type"},
      {CAS_AT_LENGTH, CAS_AT_LENGTH + 1, "in the size word"},
      {CAS_AT_AUTOSTART, CAS_AT_AUTOSTART, "at auto"},
      {CAS_AT_REST, kHeader - 1, "in unused tail"},
      {kHeader, kHeader, "after the header"},
      {kHeader + 1, 0, "in the data"},
      {0, 0, "one byte short"}};
  std::size_t pick = random.below(kRegions.size());
  const Region& r = kRegions[pick];
  std::size_t size = d.cas.size();
  std::size_t cut = 0;
  if (pick + 1 == kRegions.size()) {
    cut = size - 1;
  } else if (r.to == 0 && r.from != 0) {
    cut = size > kHeader + 1 ? random.between(kHeader + 1, size - 1) : kHeader;
  } else {
    cut = random.between(r.from, r.to);
  }
  cut = std::min(cut, size);
  d.cas.resize(cut);
  d.how += " cut to " + std::to_string(cut) + " (" + r.name + ")";
}

void damage_once(Random& r, Damaged& d) {
  switch (r.below(8)) {
    case 0:
      truncate(r, d);
      break;
    case 1: {
      std::size_t n = r.between(1, 6);
      d.how += " header bytes";
      for (std::size_t i = 0; i < n && d.cas.size() >= kHeader; ++i) {
        std::size_t at = r.below(kHeader);
        d.cas[at] = r.byte();
        d.how += " [" + std::to_string(at) + "]=" + std::to_string(d.cas[at]);
      }
      break;
    }
    case 2: {  // a total below the header size: the data size wraps to 65,392 or more
      std::uint32_t total = static_cast<std::uint32_t>(r.below(kHeader));
      store_total(d.cas, total);
      d.how += " wrapped total " + std::to_string(total);
      if (r.below(2) == 0) {  // with the data really there, so that only its size is wrong
        std::size_t want = kHeader + ((total + 65536 - kHeader) & 0xFFFF);
        if (d.cas.size() < want) d.cas.resize(want, 0xE5);
        d.how += ", file of " + std::to_string(want);
      }
      break;
    }
    case 3: {  // a total beyond 16 bits: what is left after the wrap is the data size
      std::uint32_t total =
          r.below(2) == 0
              ? static_cast<std::uint32_t>(d.cas.size() + 65536 * r.between(1, 127))
              : static_cast<std::uint32_t>(r.between(65536, CAS_TOTAL(0xFFFF, CAS_BLOCK - 1)));
      store_total(d.cas, total);
      d.how += " oversized total " + std::to_string(total);
      break;
    }
    case 4: {
      d.cas[CAS_AT_ID] = r.byte();
      d.how += " id " + std::to_string(d.cas[CAS_AT_ID]);
      break;
    }
    case 5: {
      std::size_t n = r.between(1, 600);
      auto extra = r.bytes(n);
      d.cas.insert(d.cas.end(), extra.begin(), extra.end());
      d.how += " " + std::to_string(n) + " trailing bytes";
      break;
    }
    case 6:
      d.cas.clear();
      d.how += " empty";
      break;
    default: {  // any total at all, in either field's full 16 bits
      for (std::size_t at = CAS_AT_BLOCKS; at < CAS_AT_LAST_BLOCK + 2; ++at)
        d.cas[at] = r.byte();
      d.how += " size fields " + std::to_string(l_e16(d.cas, CAS_AT_BLOCKS)) + "," +
               std::to_string(l_e16(d.cas, CAS_AT_LAST_BLOCK));
      break;
    }
  }
}

Damaged damaged_cas(Random& r) {
  Damaged d{valid_cas(r), {}};
  d.how = "valid " + std::to_string(d.cas.size() - kHeader) + " data bytes;";
  std::size_t rounds = r.below(4) == 0 ? 2 : 1;
  for (std::size_t i = 0; i < rounds && d.cas.size() >= kHeader; ++i)
    damage_once(r, d);
  return d;
}

// What a CAS file must give, read as the program reads it.
struct Expected {
  int status = 0;
  std::uint16_t data_size = 0;
  bool too_large = false;
  bool wrong_id = false;
};

Expected expected(const std::vector<std::uint8_t>& cas) {
  Expected e;
  if (cas.size() < kHeader) {
    e.status = 100;
    return e;
  }
  std::uint32_t total = CAS_TOTAL(l_e16(cas, CAS_AT_BLOCKS), l_e16(cas, CAS_AT_LAST_BLOCK));
  e.data_size = static_cast<std::uint16_t>(total - kHeader);
  e.too_large = e.data_size > MAX_TAPE_DATA;
  e.wrong_id = cas[CAS_AT_ID] != CAS_ID;
  if (cas.size() < kHeader + e.data_size) {
    e.status = 100;
  } else {
    e.status = e.too_large || e.wrong_id ? 1 : 0;
  }
  return e;
}

void check_run(const TempDir& dir, const Damaged& d) {
  std::filesystem::remove(dir / "tape.wav");
  write_file(dir / "game.cas", d.cas);
  RunResult r = run_program(tapetone_exe(), {"game.cas", "tape.wav"}, {.cwd = dir.path()});

  ASSERT_EQ(r.signal, 0) << "ended by a signal";
  ASSERT_TRUE(no_sanitizer_report(r.err));
  ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 100) << "status " << r.status << "\n"
                                                                 << r.err;
  EXPECT_EQ(read_file(dir / "game.cas"), d.cas) << "the CAS file was changed";

  Expected e = expected(d.cas);
  ASSERT_EQ(r.status, e.status) << r.out << r.err;
  auto wav = read_file(dir / "tape.wav");
  if (r.status == 100) {
    EXPECT_TRUE(is_stop_report(r.err, 100));
    EXPECT_TRUE(is_bare_header(wav));
    return;
  }
  EXPECT_EQ(r.err, "");
  if (e.too_large) {
    std::string line = "! File too large: " + std::to_string(e.data_size) +
                       " data bytes, at most 65279 fit on tape\r\n";
    EXPECT_TRUE(r.out.ends_with(line)) << r.out;
    EXPECT_TRUE(is_bare_header(wav));
    return;
  }
  EXPECT_TRUE(sizes_match_length(wav));
  if (e.wrong_id) {
    EXPECT_TRUE(r.out.starts_with("! File ID error\r\n")) << r.out;
    return;
  }
  EXPECT_NE(
      r.out.find("\r\nWrited pulses:" + std::to_string(wav.size() - WAV_HEADER_SIZE) + "\r\n"),
      std::string::npos);
  std::span<const std::uint8_t> data(d.cas.data() + kHeader, e.data_size);
  EXPECT_TRUE(decodes_to(wav, "tape", d.cas[CAS_AT_TYPE], data));
}

class DamagedCas : public ::testing::TestWithParam<int> {};

TEST_P(DamagedCas, EndsInADocumentedStatusWithTheFilesIntact) {
  const int shard = GetParam();
  const std::uint64_t seed = damage_seed();
  Random random{std::mt19937_64(seed * kShards + static_cast<std::uint64_t>(shard))};
  TempDir dir;
  for (int i = 0; i < kCasesPerShard; ++i) {
    Damaged d = damaged_cas(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + " shard " + std::to_string(shard) + " case " +
                 std::to_string(i) + ": " + d.how + " -> " + std::to_string(d.cas.size()) +
                 " bytes");
    check_run(dir, d);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, DamagedCas, ::testing::Range(0, kShards), [](const auto& INFO) {
  return "Shard" + std::to_string(INFO.param + 1) + "Of" + std::to_string(kShards);
});

}  // namespace
