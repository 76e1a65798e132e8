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

constexpr std::uint64_t DEFAULT_SEED = 20261218;
constexpr int SHARDS = 8;
constexpr int CASES_PER_SHARD = 40;

constexpr std::size_t HEADER = CAS_HEADER_SIZE;

std::uint64_t SEED() {
  const char* text = std::getenv("TAPETONE_DAMAGE_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 0) : DEFAULT_SEED;
}

struct Random {
  std::mt19937_64 ENGINE;
  std::size_t BELOW(std::size_t N) { return static_cast<std::size_t>(ENGINE() % N); }
  std::size_t BETWEEN(std::size_t LO, std::size_t HI) { return LO + BELOW(HI - LO + 1); }
  std::uint8_t BYTE() { return static_cast<std::uint8_t>(ENGINE()); }
  std::vector<std::uint8_t> BYTES(std::size_t N) {
    std::vector<std::uint8_t> b(N);
    for (auto& x : b)
      x = BYTE();
    return b;
  }
};

struct Damaged {
  std::vector<std::uint8_t> CAS;
  std::string HOW;
};

void STORE_TOTAL(std::vector<std::uint8_t>& CAS, std::uint32_t TOTAL) {
  put_le(CAS, CAS_AT_BLOCKS, TOTAL / CAS_BLOCK, 2);
  put_le(CAS, CAS_AT_LAST_BLOCK, TOTAL % CAS_BLOCK, 2);
}

// Data sizes around the sector boundaries, a few larger ones, the largest.
std::size_t DATA_SIZE(Random& R) {
  static const std::vector<std::size_t> edges = {0, 1, 2, 127, 128, 255, 256, 257, 511, 512, 513};
  switch (R.BELOW(16)) {
    case 0:
      return R.BETWEEN(1000, 6000);
    case 1:
      return R.BELOW(32) == 0 ? MAX_TAPE_DATA : 765;
    default:
      return R.BELOW(2) == 0 ? edges[R.BELOW(edges.size())] : R.BELOW(900);
  }
}

std::vector<std::uint8_t> VALID_CAS(Random& R) {
  return make_cas({.data = R.BYTES(DATA_SIZE(R)),
                   .type = R.BYTE(),
                   .size_word = static_cast<std::uint16_t>(R.ENGINE()),
                   .autostart = R.BYTE()});
}

// Cut the file at an offset inside one region: the identification byte, the
// unused byte, the total, the unused run, type, size word, autostart, the
// second unused run, just after the header, inside the data, one byte short.
void TRUNCATE(Random& R, Damaged& D) {
  struct Region {
    std::size_t FROM, TO;
    const char* NAME;
  };
  static const std::vector<Region> regions = {
      {0, 0, "empty"},
      {CAS_AT_PROTECTION, CAS_AT_PROTECTION, "after the id"},
      {CAS_AT_BLOCKS, CAS_AT_LAST_BLOCK + 1, "in the total"},
      {CAS_AT_UNUSED, CAS_AT_TYPE - 1, "in unused"},
      {CAS_AT_TYPE, CAS_AT_TYPE, "at the type"},
      {CAS_AT_LENGTH, CAS_AT_LENGTH + 1, "in the size word"},
      {CAS_AT_AUTOSTART, CAS_AT_AUTOSTART, "at auto"},
      {CAS_AT_REST, HEADER - 1, "in unused tail"},
      {HEADER, HEADER, "after the header"},
      {HEADER + 1, 0, "in the data"},
      {0, 0, "one byte short"}};
  std::size_t pick = R.BELOW(regions.size());
  const Region& r = regions[pick];
  std::size_t size = D.CAS.size();
  std::size_t cut = 0;
  if (pick + 1 == regions.size()) {
    cut = size - 1;
  } else if (r.TO == 0 && r.FROM != 0) {
    cut = size > HEADER + 1 ? R.BETWEEN(HEADER + 1, size - 1) : HEADER;
  } else {
    cut = R.BETWEEN(r.FROM, r.TO);
  }
  cut = std::min(cut, size);
  D.CAS.resize(cut);
  D.HOW += " cut to " + std::to_string(cut) + " (" + r.NAME + ")";
}

void DAMAGE_ONCE(Random& R, Damaged& D) {
  switch (R.BELOW(8)) {
    case 0:
      TRUNCATE(R, D);
      break;
    case 1: {
      std::size_t n = R.BETWEEN(1, 6);
      D.HOW += " header bytes";
      for (std::size_t i = 0; i < n && D.CAS.size() >= HEADER; ++i) {
        std::size_t at = R.BELOW(HEADER);
        D.CAS[at] = R.BYTE();
        D.HOW += " [" + std::to_string(at) + "]=" + std::to_string(D.CAS[at]);
      }
      break;
    }
    case 2: {  // a total below the header size: the data size wraps to 65,392 or more
      std::uint32_t total = static_cast<std::uint32_t>(R.BELOW(HEADER));
      STORE_TOTAL(D.CAS, total);
      D.HOW += " wrapped total " + std::to_string(total);
      if (R.BELOW(2) == 0) {  // with the data really there, so that only its size is wrong
        std::size_t want = HEADER + ((total + 65536 - HEADER) & 0xFFFF);
        if (D.CAS.size() < want) D.CAS.resize(want, 0xE5);
        D.HOW += ", file of " + std::to_string(want);
      }
      break;
    }
    case 3: {  // a total beyond 16 bits: what is left after the wrap is the data size
      std::uint32_t total =
          R.BELOW(2) == 0
              ? static_cast<std::uint32_t>(D.CAS.size() + 65536 * R.BETWEEN(1, 127))
              : static_cast<std::uint32_t>(R.BETWEEN(65536, CAS_TOTAL(0xFFFF, CAS_BLOCK - 1)));
      STORE_TOTAL(D.CAS, total);
      D.HOW += " oversized total " + std::to_string(total);
      break;
    }
    case 4: {
      D.CAS[CAS_AT_ID] = R.BYTE();
      D.HOW += " id " + std::to_string(D.CAS[CAS_AT_ID]);
      break;
    }
    case 5: {
      std::size_t n = R.BETWEEN(1, 600);
      auto extra = R.BYTES(n);
      D.CAS.insert(D.CAS.end(), extra.begin(), extra.end());
      D.HOW += " " + std::to_string(n) + " trailing bytes";
      break;
    }
    case 6:
      D.CAS.clear();
      D.HOW += " empty";
      break;
    default: {  // any total at all, in either field's full 16 bits
      for (std::size_t at = CAS_AT_BLOCKS; at < CAS_AT_LAST_BLOCK + 2; ++at)
        D.CAS[at] = R.BYTE();
      D.HOW += " size fields " + std::to_string(l_e16(D.CAS, CAS_AT_BLOCKS)) + "," +
               std::to_string(l_e16(D.CAS, CAS_AT_LAST_BLOCK));
      break;
    }
  }
}

Damaged DAMAGED_CAS(Random& R) {
  Damaged d{VALID_CAS(R), {}};
  d.HOW = "valid " + std::to_string(d.CAS.size() - HEADER) + " data bytes;";
  std::size_t rounds = R.BELOW(4) == 0 ? 2 : 1;
  for (std::size_t i = 0; i < rounds && d.CAS.size() >= HEADER; ++i)
    DAMAGE_ONCE(R, d);
  return d;
}

// What a CAS file must give, read as the program reads it.
struct Expected {
  int STATUS = 0;
  std::uint16_t DATA_SIZE = 0;
  bool TOO_LARGE = false;
  bool WRONG_ID = false;
};

Expected EXPECTED(const std::vector<std::uint8_t>& CAS) {
  Expected e;
  if (CAS.size() < HEADER) {
    e.STATUS = 100;
    return e;
  }
  std::uint32_t total = CAS_TOTAL(l_e16(CAS, CAS_AT_BLOCKS), l_e16(CAS, CAS_AT_LAST_BLOCK));
  e.DATA_SIZE = static_cast<std::uint16_t>(total - HEADER);
  e.TOO_LARGE = e.DATA_SIZE > MAX_TAPE_DATA;
  e.WRONG_ID = CAS[CAS_AT_ID] != CAS_ID;
  if (CAS.size() < HEADER + e.DATA_SIZE) {
    e.STATUS = 100;
  } else {
    e.STATUS = e.TOO_LARGE || e.WRONG_ID ? 1 : 0;
  }
  return e;
}

void CHECK_RUN(const TempDir& DIR, const Damaged& D) {
  std::filesystem::remove(DIR / "tape.wav");
  write_file(DIR / "game.cas", D.CAS);
  RunResult r = run_program(tapetone_exe(), {"game.cas", "tape.wav"}, {.cwd = DIR.path()});

  ASSERT_EQ(r.signal, 0) << "ended by a signal";
  ASSERT_TRUE(no_sanitizer_report(r.err));
  ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 100) << "status " << r.status << "\n"
                                                                 << r.err;
  EXPECT_EQ(read_file(DIR / "game.cas"), D.CAS) << "the CAS file was changed";

  Expected e = EXPECTED(D.CAS);
  ASSERT_EQ(r.status, e.STATUS) << r.out << r.err;
  auto wav = read_file(DIR / "tape.wav");
  if (r.status == 100) {
    EXPECT_TRUE(is_stop_report(r.err, 100));
    EXPECT_TRUE(is_bare_header(wav));
    return;
  }
  EXPECT_EQ(r.err, "");
  if (e.TOO_LARGE) {
    std::string line = "! File too large: " + std::to_string(e.DATA_SIZE) +
                       " data bytes, at most 65279 fit on tape\r\n";
    EXPECT_TRUE(r.out.ends_with(line)) << r.out;
    EXPECT_TRUE(is_bare_header(wav));
    return;
  }
  EXPECT_TRUE(sizes_match_length(wav));
  if (e.WRONG_ID) {
    EXPECT_TRUE(r.out.starts_with("! File ID error\r\n")) << r.out;
    return;
  }
  EXPECT_NE(
      r.out.find("\r\nWrited pulses:" + std::to_string(wav.size() - WAV_HEADER_SIZE) + "\r\n"),
      std::string::npos);
  std::span<const std::uint8_t> data(D.CAS.data() + HEADER, e.DATA_SIZE);
  EXPECT_TRUE(decodes_to(wav, "tape", D.CAS[CAS_AT_TYPE], data));
}

class DamagedCas : public ::testing::TestWithParam<int> {};

TEST_P(DamagedCas, EndsInADocumentedStatusWithTheFilesIntact) {
  const int shard = GetParam();
  const std::uint64_t seed = SEED();
  Random random{std::mt19937_64(seed * SHARDS + static_cast<std::uint64_t>(shard))};
  TempDir dir;
  for (int i = 0; i < CASES_PER_SHARD; ++i) {
    Damaged d = DAMAGED_CAS(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + " shard " + std::to_string(shard) + " case " +
                 std::to_string(i) + ": " + d.HOW + " -> " + std::to_string(d.CAS.size()) +
                 " bytes");
    CHECK_RUN(dir, d);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, DamagedCas, ::testing::Range(0, SHARDS), [](const auto& INFO) {
  return "Shard" + std::to_string(INFO.param + 1) + "Of" + std::to_string(SHARDS);
});

}  // namespace
