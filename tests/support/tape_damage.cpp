#include "tests/support/tape_damage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "format/tape_layout.h"
#include "scan/cli/scan_samples.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

struct Pulse {
  std::size_t START = 0, LENGTH = 0;
};

// The converter's pulses: a run of samples above silence, then one below.
std::vector<Pulse> PULSES(const Signal& IN) {
  std::vector<Pulse> pulses;
  const auto& s = IN.S;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] <= 0) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && s[i] > 0)
      ++i;
    while (i < s.size() && s[i] < 0)
      ++i;
    pulses.push_back({start, i - start});
  }
  return pulses;
}

std::size_t PULSE_INDEX(const std::vector<Pulse>& P, BitPlace AT) {
  std::size_t syncs = 0;
  for (std::size_t i = 0; i < P.size(); ++i) {
    if (P[i].LENGTH == 2 * SYN_HALF && syncs++ == AT.BLOCK) {
      std::size_t bit = i + 1 + 8 * AT.BYTE + AT.BIT;
      EXPECT_LT(bit, P.size());
      return std::min(bit, P.size() - 1);
    }
  }
  ADD_FAILURE() << "no block " << AT.BLOCK << " in the recording";
  return 0;
}

BitPlace PLUS(BitPlace AT, std::size_t BITS) {
  std::size_t bit = AT.BIT + BITS;
  return {AT.BLOCK, AT.BYTE + bit / 8, static_cast<unsigned>(bit % 8)};
}

}  // namespace

Signal TAPE_RECORDING(const std::string& NAME, const std::vector<std::uint8_t>& DATA) {
  TempDir dir;
  WRITE_FILE(dir / "in.cas", MAKE_CAS({.DATA = DATA}));
  RunResult r = RUN_PROGRAM(TAPETONE(), {"in.cas", "out.wav", "-n"},
                            {.STDIN = NAME + "\n", .CWD = dir.path()});
  EXPECT_EQ(r.STATUS, 0) << r.ERR;
  return FROM_CONVERTER_WAV(READ_FILE(dir / "out.wav"));
}

std::size_t SECTOR_BYTE(unsigned NUMBER, std::size_t INDEX) {
  return BLOCK_HEAD + (NUMBER - 1) * (SECTOR_SIZE + SECTOR_FRAME) + 2 + INDEX;
}

Signal RESHAPED(const Signal& IN, const std::vector<PulseChange>& CHANGES) {
  std::vector<Pulse> pulses = PULSES(IN);
  std::vector<std::pair<std::size_t, std::size_t>> at;  // pulse index, new length
  for (const PulseChange& c : CHANGES)
    at.emplace_back(PULSE_INDEX(pulses, c.AT), c.LENGTH);
  // Back to front, so that each change leaves the places of the others.
  std::ranges::sort(at, std::greater<>());
  Signal out = IN;
  for (auto [index, length] : at) {
    const Pulse& p = pulses[index];
    float high = IN.S[p.START], low = IN.S[p.START + p.LENGTH - 1];
    std::vector<float> pulse(length, low);
    std::fill_n(pulse.begin(), length / 2, high);
    auto from = out.S.begin() + static_cast<std::ptrdiff_t>(p.START);
    out.S.erase(from, from + static_cast<std::ptrdiff_t>(p.LENGTH));
    out.S.insert(out.S.begin() + static_cast<std::ptrdiff_t>(p.START), pulse.begin(), pulse.end());
  }
  return out;
}

namespace {

// The pulse that reads the bit at AT the other way.
PulseChange FLIP(const std::vector<Pulse>& PULSES, BitPlace AT, bool WEAK) {
  bool one = PULSES[PULSE_INDEX(PULSES, AT)].LENGTH == 2 * BT1_HALF;
  return {AT, one ? (WEAK ? 20u : 2 * BT0_HALF) : (WEAK ? 18u : 2 * BT1_HALF)};
}

}  // namespace

Signal BITS_FLIPPED(const Signal& IN, BitPlace AT, std::size_t COUNT, bool WEAK) {
  std::vector<Pulse> pulses = PULSES(IN);
  std::vector<PulseChange> changes;
  for (std::size_t i = 0; i < COUNT; ++i)
    changes.push_back(FLIP(pulses, PLUS(AT, i), WEAK));
  return RESHAPED(IN, changes);
}

Signal BYTES_REWRITTEN(const Signal& IN, BitPlace AT, const std::vector<std::uint8_t>& WAS,
                       const std::vector<std::uint8_t>& NOW) {
  EXPECT_EQ(WAS.size(), NOW.size());
  std::vector<Pulse> pulses = PULSES(IN);
  std::vector<PulseChange> changes;
  for (std::size_t i = 0; i < std::min(WAS.size(), NOW.size()); ++i) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (((WAS[i] ^ NOW[i]) >> bit & 1) != 0)
        changes.push_back(FLIP(pulses, PLUS(AT, 8 * i + bit), false));
    }
  }
  return RESHAPED(IN, changes);
}

Signal BIT_ADDED(const Signal& IN, BitPlace AT) {
  std::vector<Pulse> pulses = PULSES(IN);
  const Pulse& p = pulses[PULSE_INDEX(pulses, AT)];
  Signal out = IN;
  auto from = IN.S.begin() + static_cast<std::ptrdiff_t>(p.START);
  out.S.insert(out.S.begin() + static_cast<std::ptrdiff_t>(p.START), from,
               from + static_cast<std::ptrdiff_t>(p.LENGTH));
  return out;
}

Signal CLICKED(const Signal& IN, BitPlace AT, std::size_t SAMPLES, float LEVEL) {
  std::vector<Pulse> pulses = PULSES(IN);
  std::size_t start = pulses[PULSE_INDEX(pulses, AT)].START;
  Signal out = IN;
  std::fill_n(out.S.begin() + static_cast<std::ptrdiff_t>(start),
              std::min(SAMPLES, out.S.size() - start), LEVEL);
  return out;
}

Signal NOISE_BURST(const Signal& IN, BitPlace AT, std::size_t SAMPLES, unsigned SEED) {
  std::vector<Pulse> pulses = PULSES(IN);
  std::size_t start = pulses[PULSE_INDEX(pulses, AT)].START;
  std::mt19937 random(SEED);
  std::uniform_real_distribution<float> level(-0.9f, 0.9f);
  Signal out = IN;
  for (std::size_t i = start; i < std::min(start + SAMPLES, out.S.size()); ++i)
    out.S[i] = level(random);
  return out;
}

Signal HALF_CUT(const Signal& IN, BitPlace AT) {
  std::vector<Pulse> pulses = PULSES(IN);
  std::size_t i = PULSE_INDEX(pulses, AT);
  const auto one = [&](std::size_t I) { return pulses[I].LENGTH == 2 * BT1_HALF; };
  while (i + 1 < pulses.size() && !(one(i) && one(i + 1)))
    ++i;
  const Pulse& p = pulses[i];
  Signal out = IN;
  auto end = out.S.begin() + static_cast<std::ptrdiff_t>(p.START + p.LENGTH);
  out.S.erase(end - static_cast<std::ptrdiff_t>(p.LENGTH / 2), end);
  return out;
}

Signal PULSE_REPEATED(const Signal& IN, BitPlace AT) {
  std::vector<Pulse> pulses = PULSES(IN);
  const Pulse& p = pulses[PULSE_INDEX(pulses, AT)];
  Signal out = IN;
  auto from = IN.S.begin() + static_cast<std::ptrdiff_t>(p.START);
  out.S.insert(out.S.begin() + static_cast<std::ptrdiff_t>(p.START), from,
               from + static_cast<std::ptrdiff_t>(p.LENGTH));
  return out;
}

Signal BYTES_REWRITTEN(const Signal& IN, BitPlace AT, std::size_t COUNT,
                       const std::vector<std::uint8_t>& WITH) {
  std::vector<Pulse> pulses = PULSES(IN);
  std::size_t first = PULSE_INDEX(pulses, {AT.BLOCK, AT.BYTE, 0});
  std::size_t last = PULSE_INDEX(pulses, PLUS({AT.BLOCK, AT.BYTE, 0}, 8 * COUNT - 1));
  const Pulse& p = pulses[first];
  float high = IN.S[p.START], low = IN.S[p.START + p.LENGTH - 1];
  std::vector<float> with;
  for (std::uint8_t b : WITH) {
    for (unsigned i = 0; i < 8; ++i) {
      std::size_t half = ((b >> i) & 1) != 0 ? BT1_HALF : BT0_HALF;
      with.insert(with.end(), half, high);
      with.insert(with.end(), half, low);
    }
  }
  Signal out = IN;
  auto from = out.S.begin() + static_cast<std::ptrdiff_t>(p.START);
  out.S.erase(
      from, out.S.begin() + static_cast<std::ptrdiff_t>(pulses[last].START + pulses[last].LENGTH));
  out.S.insert(out.S.begin() + static_cast<std::ptrdiff_t>(p.START), with.begin(), with.end());
  return out;
}

std::size_t BIT_END(const Signal& IN, BitPlace AT) {
  std::vector<Pulse> pulses = PULSES(IN);
  const Pulse& p = pulses[PULSE_INDEX(pulses, AT)];
  return p.START + p.LENGTH;
}

std::vector<TapeFile> SCANNED_FILES(const Signal& IN) {
  MemorySamples source(IN.S, {static_cast<std::uint32_t>(IN.RATE), 1, "test"});
  return SCAN_SAMPLES(source).FILES;
}
