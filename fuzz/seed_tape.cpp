// Makes the scanner's fuzzing seeds short, and damaged where told: reads a
// recording the converter wrote (8-bit, a 44-byte header, every pulse one
// square period), changes pulses at places named by the tape layout,
// shortens every lead-in and silence, and writes it back in the same form.
// The scanner locks on a lead-in of a hundred or so pulses; the converter's
// thousands, and its half-second silences, would have every execution of
// the fuzzer read mostly lead and silence.
//
//   seed_tape IN.wav OUT.wav [EDIT...]
//     lead=N             keep the last N pulses of each lead-in (default 160)
//     gap=N              keep N samples of each silence (default 441)
//     stretch=B:Y:I:L    bit I of byte Y of block B made a pulse of L samples
//     click=B:Y:I:N      N samples held high from that bit's pulse on
//     drop=B:Y:I:N       N pulses from that bit's on taken out
//     skip=B             block B left out, lead-in to lead-out
//
// Blocks count from 0 (the first head block), bytes from the $00 before the
// sync byte, bits from 0 (the first on tape).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "format/tape_layout.h"

namespace {

constexpr std::size_t kWavHeader = 44;
constexpr std::uint8_t kSilenceLevel = 128;

// A silence (HIGH 0, LOW its samples) or a pulse, high half first.
struct Piece {
  std::size_t high = 0, low = 0;
  std::size_t click = 0;  // samples held high from its first on
  bool silence() const { return high == 0; }
  std::size_t length() const { return high + low; }
};

struct Tape {
  std::uint32_t rate = SAMPLE_RATE;
  std::uint8_t high_level = 248, low_level = 8;
  std::vector<Piece> pieces;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::uint32_t number_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v |= std::uint32_t{b[at + i]} << (8 * i);
  return v;
}

Tape read_tape(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), {}};
  if (b.size() < kWavHeader || b[34] != 8 || b[22] != 1)
    throw UsageError(path + ": not an 8-bit mono WAV file as the converter writes");
  Tape t;
  t.rate = number_at(b, 24);
  bool levels_known = false;
  for (std::size_t i = kWavHeader; i < b.size();) {
    std::size_t start = i;
    if (b[i] == kSilenceLevel) {
      while (i < b.size() && b[i] == kSilenceLevel)
        ++i;
      t.pieces.push_back({0, i - start});
      continue;
    }
    while (i < b.size() && b[i] > kSilenceLevel)
      ++i;
    const std::size_t high = i - start;
    while (i < b.size() && b[i] < kSilenceLevel)
      ++i;
    if (high == 0) throw UsageError(path + ": a pulse that starts low");
    if (!levels_known) {
      t.high_level = b[start];
      t.low_level = b[i - 1];
      levels_known = true;
    }
    t.pieces.push_back({high, i - start - high});
  }
  return t;
}

bool is(const Piece& p, std::size_t half) {
  return !p.silence() && p.length() == 2 * half;
}

// The piece of bit BIT of byte BYTE of block BLOCK.
std::size_t bit_piece(const Tape& t, std::size_t block, std::size_t byte, std::size_t bit) {
  std::size_t syncs = 0;
  for (std::size_t i = 0; i < t.pieces.size(); ++i) {
    if (is(t.pieces[i], SYN_HALF) && syncs++ == block) {
      const std::size_t at = i + 1 + 8 * byte + bit;
      if (at >= t.pieces.size()) break;
      return at;
    }
  }
  throw UsageError("no bit " + std::to_string(bit) + " of byte " + std::to_string(byte) +
                   " in block " + std::to_string(block));
}

std::vector<std::size_t> numbers(std::string_view s) {
  std::vector<std::size_t> n;
  while (true) {
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc()) throw UsageError("not a number: " + std::string(s));
    n.push_back(v);
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    if (s.empty()) return n;
    if (s.front() != ':') throw UsageError("numbers are parted by ':'");
    s.remove_prefix(1);
  }
}

// Block BLOCK from the first pulse of its lead-in to the silence after it.
void skip_block(Tape& t, std::size_t block) {
  std::size_t sync = bit_piece(t, block, 0, 0) - 1, from = sync, to = sync;
  while (from > 0 && is(t.pieces[from - 1], PRE_HALF))
    --from;
  while (to < t.pieces.size() && !t.pieces[to].silence())
    ++to;
  t.pieces.erase(t.pieces.begin() + static_cast<std::ptrdiff_t>(from),
                 t.pieces.begin() + static_cast<std::ptrdiff_t>(to));
}

// Each lead-in cut to its last LEAD pulses, each silence to GAP samples.
void shorten(Tape& t, std::size_t lead, std::size_t gap) {
  std::vector<Piece> out;
  for (const Piece& p : t.pieces) {
    if (is(p, SYN_HALF)) {
      // The lead-in is what comes before it; the lead-out after a block is
      // followed by a silence and kept.
      std::size_t run = 0;
      while (run < out.size() && is(out[out.size() - 1 - run], PRE_HALF))
        ++run;
      if (run > lead)
        out.erase(out.end() - static_cast<std::ptrdiff_t>(run),
                  out.end() - static_cast<std::ptrdiff_t>(lead));
    }
    out.push_back(p);
    if (p.silence()) out.back().low = std::min(p.low, gap);
  }
  t.pieces = std::move(out);
}

void pu_t32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

void write_tape(const Tape& t, const std::string& path) {
  std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',
                                 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 8, 0,
                                 'd', 'a', 't', 'a', 0, 0, 0, 0};
  for (const Piece& p : t.pieces) {
    b.insert(b.end(), p.high, t.high_level);
    b.insert(b.end(), p.low, p.silence() ? kSilenceLevel : t.low_level);
  }
  // Clicks last: they run on over the pieces after their own.
  std::size_t at = kWavHeader;
  for (const Piece& p : t.pieces) {
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), std::min(p.click, b.size() - at),
                t.high_level);
    at += p.length();
  }
  const auto data = static_cast<std::uint32_t>(b.size() - kWavHeader);
  pu_t32(b, 4, data + 36);
  pu_t32(b, 24, t.rate);
  pu_t32(b, 28, t.rate);
  pu_t32(b, 40, data);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

struct Edit {
  std::size_t piece = 0;  // where it applies, before any edit
  enum class Kind { kStretch, kClick, kDrop, kSkip } kind = Kind::kStretch;
  std::size_t value = 0;  // samples, pulses, or the block skipped
};

int run(int argc, char** argv) {
  if (argc < 3) throw UsageError("usage: seed_tape IN.wav OUT.wav [EDIT...]");
  Tape tape = read_tape(argv[1]);
  std::size_t lead = 160, gap = 441;
  std::vector<Edit> edits;
  for (int i = 3; i < argc; ++i) {
    const std::string_view a = argv[i];
    const std::size_t eq = a.find('=');
    if (eq == std::string_view::npos) throw UsageError("not an edit: " + std::string(a));
    const std::string_view name = a.substr(0, eq);
    const std::vector<std::size_t> n = numbers(a.substr(eq + 1));
    if (name == "lead" && n.size() == 1) {
      lead = n[0];
    } else if (name == "gap" && n.size() == 1) {
      gap = n[0];
    } else if (name == "skip" && n.size() == 1) {
      edits.push_back({bit_piece(tape, n[0], 0, 0), Edit::Kind::kSkip, n[0]});
    } else if (n.size() == 4 && (name == "stretch" || name == "click" || name == "drop")) {
      const Edit::Kind kind = name == "stretch" ? Edit::Kind::kStretch
                              : name == "click" ? Edit::Kind::kClick
                                                : Edit::Kind::kDrop;
      edits.push_back({bit_piece(tape, n[0], n[1], n[2]), kind, n[3]});
    } else {
      throw UsageError("not an edit: " + std::string(a));
    }
  }
  // Back to front, so that each edit leaves the places of those before it.
  std::ranges::sort(edits, [](const Edit& a, const Edit& b) { return a.piece > b.piece; });
  for (const Edit& e : edits) {
    auto at = tape.pieces.begin() + static_cast<std::ptrdiff_t>(e.piece);
    switch (e.kind) {
      case Edit::Kind::kStretch:
        *at = {e.value / 2, e.value - e.value / 2};
        break;
      case Edit::Kind::kClick:
        at->click = e.value;
        break;
      case Edit::Kind::kDrop:
        tape.pieces.erase(at, at + static_cast<std::ptrdiff_t>(
                                       std::min(e.value, static_cast<std::size_t>(
                                                             tape.pieces.end() - at))));
        break;
      case Edit::Kind::kSkip:
        skip_block(tape, e.value);
        break;
    }
  }
  shorten(tape, lead, gap);
  write_tape(tape, argv[2]);
  return 0;
}

}  // namespace

int main(int ARGC, char** ARGV) {
  try {
    return run(ARGC, ARGV);
  } catch (const std::exception& e) {
    std::cerr << "seed_tape: " << e.what() << "\n";
    return 2;
  }
}
