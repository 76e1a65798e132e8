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

constexpr std::size_t WAV_HEADER = 44;
constexpr std::uint8_t SILENCE_LEVEL = 128;

// A silence (HIGH 0, LOW its samples) or a pulse, high half first.
struct Piece {
  std::size_t HIGH = 0, LOW = 0;
  std::size_t CLICK = 0;  // samples held high from its first on
  bool SILENCE() const { return HIGH == 0; }
  std::size_t LENGTH() const { return HIGH + LOW; }
};

struct Tape {
  std::uint32_t RATE = SAMPLE_RATE;
  std::uint8_t HIGH_LEVEL = 248, LOW_LEVEL = 8;
  std::vector<Piece> PIECES;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::uint32_t NUMBER_AT(const std::vector<std::uint8_t>& B, std::size_t AT) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v |= std::uint32_t{B[AT + i]} << (8 * i);
  return v;
}

Tape READ_TAPE(const std::string& PATH) {
  std::ifstream in(PATH, std::ios::binary);
  std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), {}};
  if (b.size() < WAV_HEADER || b[34] != 8 || b[22] != 1)
    throw UsageError(PATH + ": not an 8-bit mono WAV file as the converter writes");
  Tape t;
  t.RATE = NUMBER_AT(b, 24);
  bool levels_known = false;
  for (std::size_t i = WAV_HEADER; i < b.size();) {
    std::size_t start = i;
    if (b[i] == SILENCE_LEVEL) {
      while (i < b.size() && b[i] == SILENCE_LEVEL)
        ++i;
      t.PIECES.push_back({0, i - start});
      continue;
    }
    while (i < b.size() && b[i] > SILENCE_LEVEL)
      ++i;
    const std::size_t high = i - start;
    while (i < b.size() && b[i] < SILENCE_LEVEL)
      ++i;
    if (high == 0) throw UsageError(PATH + ": a pulse that starts low");
    if (!levels_known) {
      t.HIGH_LEVEL = b[start];
      t.LOW_LEVEL = b[i - 1];
      levels_known = true;
    }
    t.PIECES.push_back({high, i - start - high});
  }
  return t;
}

bool IS(const Piece& P, std::size_t HALF) {
  return !P.SILENCE() && P.LENGTH() == 2 * HALF;
}

// The piece of bit BIT of byte BYTE of block BLOCK.
std::size_t BIT_PIECE(const Tape& T, std::size_t BLOCK, std::size_t BYTE, std::size_t BIT) {
  std::size_t syncs = 0;
  for (std::size_t i = 0; i < T.PIECES.size(); ++i) {
    if (IS(T.PIECES[i], SYN_HALF) && syncs++ == BLOCK) {
      const std::size_t at = i + 1 + 8 * BYTE + BIT;
      if (at >= T.PIECES.size()) break;
      return at;
    }
  }
  throw UsageError("no bit " + std::to_string(BIT) + " of byte " + std::to_string(BYTE) +
                   " in block " + std::to_string(BLOCK));
}

std::vector<std::size_t> NUMBERS(std::string_view S) {
  std::vector<std::size_t> n;
  while (true) {
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(S.data(), S.data() + S.size(), v);
    if (ec != std::errc()) throw UsageError("not a number: " + std::string(S));
    n.push_back(v);
    S.remove_prefix(static_cast<std::size_t>(end - S.data()));
    if (S.empty()) return n;
    if (S.front() != ':') throw UsageError("numbers are parted by ':'");
    S.remove_prefix(1);
  }
}

// Block BLOCK from the first pulse of its lead-in to the silence after it.
void SKIP_BLOCK(Tape& T, std::size_t BLOCK) {
  std::size_t sync = BIT_PIECE(T, BLOCK, 0, 0) - 1, from = sync, to = sync;
  while (from > 0 && IS(T.PIECES[from - 1], PRE_HALF))
    --from;
  while (to < T.PIECES.size() && !T.PIECES[to].SILENCE())
    ++to;
  T.PIECES.erase(T.PIECES.begin() + static_cast<std::ptrdiff_t>(from),
                 T.PIECES.begin() + static_cast<std::ptrdiff_t>(to));
}

// Each lead-in cut to its last LEAD pulses, each silence to GAP samples.
void SHORTEN(Tape& T, std::size_t LEAD, std::size_t GAP) {
  std::vector<Piece> out;
  for (const Piece& p : T.PIECES) {
    if (IS(p, SYN_HALF)) {
      // The lead-in is what comes before it; the lead-out after a block is
      // followed by a silence and kept.
      std::size_t run = 0;
      while (run < out.size() && IS(out[out.size() - 1 - run], PRE_HALF))
        ++run;
      if (run > LEAD)
        out.erase(out.end() - static_cast<std::ptrdiff_t>(run),
                  out.end() - static_cast<std::ptrdiff_t>(LEAD));
    }
    out.push_back(p);
    if (p.SILENCE()) out.back().LOW = std::min(p.LOW, GAP);
  }
  T.PIECES = std::move(out);
}

void PUT32(std::vector<std::uint8_t>& B, std::size_t AT, std::uint32_t V) {
  for (int i = 0; i < 4; ++i)
    B[AT + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(V >> (8 * i));
}

void WRITE_TAPE(const Tape& T, const std::string& PATH) {
  std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',
                                 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                                 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 8, 0,
                                 'd', 'a', 't', 'a', 0, 0, 0, 0};
  for (const Piece& p : T.PIECES) {
    b.insert(b.end(), p.HIGH, T.HIGH_LEVEL);
    b.insert(b.end(), p.LOW, p.SILENCE() ? SILENCE_LEVEL : T.LOW_LEVEL);
  }
  // Clicks last: they run on over the pieces after their own.
  std::size_t at = WAV_HEADER;
  for (const Piece& p : T.PIECES) {
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), std::min(p.CLICK, b.size() - at),
                T.HIGH_LEVEL);
    at += p.LENGTH();
  }
  const auto data = static_cast<std::uint32_t>(b.size() - WAV_HEADER);
  PUT32(b, 4, data + 36);
  PUT32(b, 24, T.RATE);
  PUT32(b, 28, T.RATE);
  PUT32(b, 40, data);
  std::ofstream out(PATH, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!out) throw std::runtime_error("cannot write " + PATH);
}

struct Edit {
  std::size_t PIECE = 0;  // where it applies, before any edit
  enum class Kind { STRETCH, CLICK, DROP, SKIP } KIND = Kind::STRETCH;
  std::size_t VALUE = 0;  // samples, pulses, or the block skipped
};

int RUN(int ARGC, char** ARGV) {
  if (ARGC < 3) throw UsageError("usage: seed_tape IN.wav OUT.wav [EDIT...]");
  Tape tape = READ_TAPE(ARGV[1]);
  std::size_t lead = 160, gap = 441;
  std::vector<Edit> edits;
  for (int i = 3; i < ARGC; ++i) {
    const std::string_view a = ARGV[i];
    const std::size_t eq = a.find('=');
    if (eq == std::string_view::npos) throw UsageError("not an edit: " + std::string(a));
    const std::string_view name = a.substr(0, eq);
    const std::vector<std::size_t> n = NUMBERS(a.substr(eq + 1));
    if (name == "lead" && n.size() == 1) {
      lead = n[0];
    } else if (name == "gap" && n.size() == 1) {
      gap = n[0];
    } else if (name == "skip" && n.size() == 1) {
      edits.push_back({BIT_PIECE(tape, n[0], 0, 0), Edit::Kind::SKIP, n[0]});
    } else if (n.size() == 4 && (name == "stretch" || name == "click" || name == "drop")) {
      const Edit::Kind kind = name == "stretch" ? Edit::Kind::STRETCH
                              : name == "click" ? Edit::Kind::CLICK
                                                : Edit::Kind::DROP;
      edits.push_back({BIT_PIECE(tape, n[0], n[1], n[2]), kind, n[3]});
    } else {
      throw UsageError("not an edit: " + std::string(a));
    }
  }
  // Back to front, so that each edit leaves the places of those before it.
  std::ranges::sort(edits, [](const Edit& A, const Edit& B) { return A.PIECE > B.PIECE; });
  for (const Edit& e : edits) {
    auto at = tape.PIECES.begin() + static_cast<std::ptrdiff_t>(e.PIECE);
    switch (e.KIND) {
      case Edit::Kind::STRETCH:
        *at = {e.VALUE / 2, e.VALUE - e.VALUE / 2};
        break;
      case Edit::Kind::CLICK:
        at->CLICK = e.VALUE;
        break;
      case Edit::Kind::DROP:
        tape.PIECES.erase(at, at + static_cast<std::ptrdiff_t>(
                                       std::min(e.VALUE, static_cast<std::size_t>(
                                                             tape.PIECES.end() - at))));
        break;
      case Edit::Kind::SKIP:
        SKIP_BLOCK(tape, e.VALUE);
        break;
    }
  }
  SHORTEN(tape, lead, gap);
  WRITE_TAPE(tape, ARGV[2]);
  return 0;
}

}  // namespace

int main(int ARGC, char** ARGV) {
  try {
    return RUN(ARGC, ARGV);
  } catch (const std::exception& e) {
    std::cerr << "seed_tape: " << e.what() << "\n";
    return 2;
  }
}
