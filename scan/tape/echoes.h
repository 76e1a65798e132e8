// Print-through: on an old tape each block leaves a quiet copy of itself a
// turn of tape before and after it, which reads as a block of its own where
// it falls in a gap. A block is such an echo where it lies within a few
// seconds of a block of its kind well louder than itself (kEchoBelowDb),
// and what it read agrees with that block's bytes: an echo is named, never
// made a file nor counted as an unreadable block. The watch holds each block
// against those read in the last few seconds before it, so a recording of
// any length is watched in bounded memory, and a live report can tell an
// echo the moment it ends. An echo that comes before its block is told by
// the parser where it is still held when its block ends: a block whose
// start was not read, a head block no data block has followed yet, or a
// data block held because it lies well below its own file's head block.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "scan/decode/pulse_decoder.h"

namespace tapescan {

struct TapeBlock;
enum class BlockKind;

// How far below, and how far from its block at most, a copy lies to be an
// echo: print-through lies 20 dB and more below what a deck recorded, and
// one turn of a full reel lasts three or four seconds; two blocks of a
// kind lie more than nine seconds apart on a tape in the layout.
inline constexpr double kEchoBelowDb = 12;
inline constexpr double kEchoReachSeconds = 8;

struct Echo {
  BlockKind kind;          // of the block it copies
  SamplePos pos = 0;       // where its lead-in starts
  SamplePos original = 0;  // where the lead-in of the block it copies starts
  double db_below = 0;     // its lead-in's level against that block's
};

// QUIET's lead-in at least kEchoBelowDb below LOUD's.
bool well_below(const TapeBlock& quiet, const TapeBlock& loud);
// Whether COPY, read before or after ORIGINAL, is an echo of it.
std::optional<Echo> echo_of(const TapeBlock& copy, const TapeBlock& original);

class EchoWatch {
 public:
  // A block read that is no echo: the blocks after it are held against it.
  void heard(const TapeBlock& b);
  // The block B copies, where B is an echo of one heard.
  std::optional<Echo> echo_of(const TapeBlock& b) const;

 private:
  std::vector<TapeBlock> recent_;  // within reach of the last, in order, without byte_pos
};

}  // namespace tapescan
