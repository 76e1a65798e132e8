/*
 * Finds the pulses of a recording by the sign of its samples, maps a block, byte and bit to one of
 * them, and edits a copy of the signal there. Places are looked up in the signal passed in, so an
 * edit that changes the number of pulses moves the places after it for the next call. Where
 * several pulses change at once, their places are all found first and reshaped applies them
 * together.
 */
#include "tests/support/tape_damage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "format/tape_layout.h"
#include "scan/cli/scan_samples.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace tapescan::test {

namespace {

// Start is the first sample above zero; length covers both halves.
struct Pulse {
  std::size_t start = 0, length = 0;
};

// The converter's pulses: a run of samples above silence, then one below.
std::vector<Pulse> pulses_of(const Signal& in) {
  std::vector<Pulse> pulses;
  const auto& s = in.s;
  for (std::size_t i = 0; i < s.size();) {
    // Silence, and a negative run with no positive one before it, belong to no pulse.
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

std::size_t pulse_index(const std::vector<Pulse>& p, BitPlace at) {
  std::size_t syncs = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // A sync pulse is known by its exact length alone, and the && counts only those: block 0
    // follows the first, block 1 the second. A signal whose sync pulses have changed length cannot
    // be searched.
    if (p[i].length == 2 * SYN_HALF && syncs++ == at.block) {
      // The bits start right after the sync pulse, eight to a byte: byte 2, bit 3 is pulse i + 1 +
      // 16 + 3 = i + 20.
      std::size_t bit = i + 1 + 8 * at.byte + at.bit;
      EXPECT_LT(bit, p.size());
      // A place past the end fails the test but does not stop it, so the index is clamped for the
      // caller to use.
      return std::min(bit, p.size() - 1);
    }
  }
  ADD_FAILURE() << "no block " << at.block << " in the recording";
  return 0;
}

BitPlace plus(BitPlace at, std::size_t bits) {
  // Carries into the byte: bit 6 plus 5 is 11, which is bit 3 of the next byte.
  std::size_t bit = at.bit + bits;
  return {at.block, at.byte + bit / 8, static_cast<unsigned>(bit % 8)};
}

}  // namespace

Signal tape_recording(const std::string& name, const std::vector<std::uint8_t>& data) {
  TempDir dir;
  write_file(dir / "in.cas", make_cas({.data = data}));
  RunResult r = run_program(tapetone_exe(), {"in.cas", "out.wav", "-n"},
                            {.stdin_text = name + "\n", .cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  return from_converter_wav(read_file(dir / "out.wav"));
}

std::size_t sector_byte(unsigned number, std::size_t index) {
  // Sectors count from 1, and those before this one are taken as full. The 2 steps over the
  // sector's own number and size bytes.
  return BLOCK_HEAD + (number - 1) * (SECTOR_SIZE + SECTOR_FRAME) + 2 + index;
}

Signal reshaped(const Signal& in, const std::vector<PulseChange>& changes) {
  std::vector<Pulse> pulses = pulses_of(in);
  std::vector<std::pair<std::size_t, std::size_t>> at;  // pulse index, new length
  for (const PulseChange& c : changes)
    at.emplace_back(pulse_index(pulses, c.at), c.length);
  // Back to front, so that each change leaves the places of the others.
  std::ranges::sort(at, std::greater<>());
  Signal out = in;
  for (auto [index, length] : at) {
    const Pulse& p = pulses[index];
    // The new pulse takes its levels from the old one, so only its timing changes.
    float high = in.s[p.start], low = in.s[p.start + p.length - 1];
    std::vector<float> pulse(length, low);
    // Halving rounds down: a length of 21 gives 10 high samples and 11 low.
    std::fill_n(pulse.begin(), length / 2, high);
    auto from = out.s.begin() + static_cast<std::ptrdiff_t>(p.start);
    out.s.erase(from, from + static_cast<std::ptrdiff_t>(p.length));
    out.s.insert(out.s.begin() + static_cast<std::ptrdiff_t>(p.start), pulse.begin(), pulse.end());
  }
  return out;
}

namespace {

// The pulse that reads the bit at AT the other way.
PulseChange flip(const std::vector<Pulse>& pulses, BitPlace at, bool weak) {
  bool one = pulses[pulse_index(pulses, at)].length == 2 * BT1_HALF;
  // A 1 becomes a full 0 pulse or a weak one of 20 samples; a 0 becomes a full 1 pulse or a weak
  // one of 18.
  return {at, one ? (weak ? 20u : 2 * BT0_HALF) : (weak ? 18u : 2 * BT1_HALF)};
}

}  // namespace

Signal bits_flipped(const Signal& in, BitPlace at, std::size_t count, bool weak) {
  std::vector<Pulse> pulses = pulses_of(in);
  std::vector<PulseChange> changes;
  for (std::size_t i = 0; i < count; ++i)
    changes.push_back(flip(pulses, plus(at, i), weak));
  return reshaped(in, changes);
}

Signal bytes_rewritten(const Signal& in, BitPlace at, const std::vector<std::uint8_t>& was,
                       const std::vector<std::uint8_t>& now) {
  EXPECT_EQ(was.size(), now.size());
  std::vector<Pulse> pulses = pulses_of(in);
  std::vector<PulseChange> changes;
  for (std::size_t i = 0; i < std::min(was.size(), now.size()); ++i) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      // The XOR leaves a 1 where the bytes differ: $41 to $43 gives $02, so only the pulse of bit
      // 1 is changed.
      if (((was[i] ^ now[i]) >> bit & 1) != 0)
        changes.push_back(flip(pulses, plus(at, 8 * i + bit), false));
    }
  }
  return reshaped(in, changes);
}

Signal clicked(const Signal& in, BitPlace at, std::size_t samples, float level) {
  std::vector<Pulse> pulses = pulses_of(in);
  std::size_t start = pulses[pulse_index(pulses, at)].start;
  Signal out = in;
  std::fill_n(out.s.begin() + static_cast<std::ptrdiff_t>(start),
              std::min(samples, out.s.size() - start), level);
  return out;
}

Signal noise_burst(const Signal& in, BitPlace at, std::size_t samples, unsigned seed) {
  std::vector<Pulse> pulses = pulses_of(in);
  std::size_t start = pulses[pulse_index(pulses, at)].start;
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> level(-0.9f, 0.9f);
  Signal out = in;
  // The noise replaces the signal rather than adding to it, and stops at the end of the recording.
  for (std::size_t i = start; i < std::min(start + samples, out.s.size()); ++i)
    out.s[i] = level(random);
  return out;
}

Signal half_cut(const Signal& in, BitPlace at) {
  std::vector<Pulse> pulses = pulses_of(in);
  std::size_t i = pulse_index(pulses, at);
  const auto one = [&](std::size_t k) { return pulses[k].length == 2 * BT1_HALF; };
  // Two 1 bits in a row keep the merged period short: of two 16-sample pulses, 8 high samples run
  // into 8 high and 8 low, 24 in all. If no such pair follows, the search ends on the last pulse
  // and that one is cut.
  while (i + 1 < pulses.size() && !(one(i) && one(i + 1)))
    ++i;
  const Pulse& p = pulses[i];
  Signal out = in;
  auto end = out.s.begin() + static_cast<std::ptrdiff_t>(p.start + p.length);
  out.s.erase(end - static_cast<std::ptrdiff_t>(p.length / 2), end);
  return out;
}

Signal pulse_repeated(const Signal& in, BitPlace at) {
  std::vector<Pulse> pulses = pulses_of(in);
  const Pulse& p = pulses[pulse_index(pulses, at)];
  Signal out = in;
  auto from = in.s.begin() + static_cast<std::ptrdiff_t>(p.start);
  // The pulse is read from in because insert may not take its range from the vector it is
  // changing.
  out.s.insert(out.s.begin() + static_cast<std::ptrdiff_t>(p.start), from,
               from + static_cast<std::ptrdiff_t>(p.length));
  return out;
}

Signal bytes_rewritten(const Signal& in, BitPlace at, std::size_t count,
                       const std::vector<std::uint8_t>& with_in) {
  std::vector<Pulse> pulses = pulses_of(in);
  std::size_t first = pulse_index(pulses, {at.block, at.byte, 0});
  // Count must be at least 1, or the subtraction wraps. For 2 bytes this is bit 15 from the start,
  // bit 7 of the second byte.
  std::size_t last = pulse_index(pulses, plus({at.block, at.byte, 0}, 8 * count - 1));
  const Pulse& p = pulses[first];
  float high = in.s[p.start], low = in.s[p.start + p.length - 1];
  std::vector<float> with;
  for (std::uint8_t b : with_in) {
    for (unsigned i = 0; i < 8; ++i) {
      // Bit 0 goes first, as on tape: $01 gives one 1 pulse and then seven 0 pulses.
      std::size_t half = ((b >> i) & 1) != 0 ? BT1_HALF : BT0_HALF;
      with.insert(with.end(), half, high);
      with.insert(with.end(), half, low);
    }
  }
  Signal out = in;
  auto from = out.s.begin() + static_cast<std::ptrdiff_t>(p.start);
  // The old pulses go out in one piece, so the new bytes may be more or fewer, and everything
  // after them shifts.
  out.s.erase(
      from, out.s.begin() + static_cast<std::ptrdiff_t>(pulses[last].start + pulses[last].length));
  out.s.insert(out.s.begin() + static_cast<std::ptrdiff_t>(p.start), with.begin(), with.end());
  return out;
}

std::size_t bit_end(const Signal& in, BitPlace at) {
  std::vector<Pulse> pulses = pulses_of(in);
  const Pulse& p = pulses[pulse_index(pulses, at)];
  return p.start + p.length;
}

std::vector<TapeFile> scanned_files(const Signal& in) {
  MemorySamples source(in.s, {static_cast<std::uint32_t>(in.rate), 1, "test"});
  return scan_samples(source).files;
}

}  // namespace tapescan::test
