// Several takes of one tape merged into one set of files. Archivists capture
// a tape more than once (another volume, another deck, the azimuth set
// again), and each take is damaged somewhere else. The files of the takes
// are matched by what their head blocks say (name, type, length and so the
// sector count), and each sector is taken from a take that read it well: a
// good copy first, then a repaired one, then one as damaged as it came. The
// merged file knows, for each sector, which take it came from and which
// takes read other bytes there.
//
// Two files with the same name, type and length are not always one file:
// archives hold two versions of a program under one name. A damaged copy
// agrees with the sector it is a copy of everywhere its damage did not
// reach, so copies of one sector that disagree beyond that tell of two
// files. The bytes a copy read soundly are all of them, save in a damaged
// copy: none where it is not where the layout puts its sector, and in one a
// glitch broke only those read before the glitch. Of the bytes two
// copies both read soundly, more than a quarter differing, and at least
// eight, is the mark of other data; weak bits or a burst of noise change a
// byte or a few, and a bit or two slipped without a glitch is allowed for.
// Two files that each hold a good or repaired copy of some sector, and whose
// copies of some sector all bear that mark, hold different data: they are
// never merged into one. Where the tape holds both (a take that missed one's
// head block has the other as its first of that name), each goes with its
// own; otherwise each is merged apart, says which take holds the other, and
// neither is intact. (A take with no such copy gives a merged file nothing
// sound, and changes no verdict.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "scan/tape/tape_parser.h"

namespace tapescan {

// How well one take read one sector (or the head block), best first.
enum class CopyState { kGood, kRepaired, kDamaged, kCut, kMissing };

// One part of a file (its head block or a sector) as the takes read it.
struct MergedPart {
  std::optional<std::size_t> take;        // the take it was taken from
  CopyState state = CopyState::kMissing;  // of the copy taken
  std::vector<CopyState> copies;          // of every take's copy, in take order
  // Takes with a good or repaired copy that holds other bytes than the one
  // taken; the take it was taken from among them where it read the part
  // again with other bytes.
  std::vector<std::size_t> disagreeing;
  // Taken from a good or repaired copy that no copy as good contradicts. (A
  // repaired copy at odds with a good one was repaired wrongly.)
  bool sound() const;
};

struct MergedSector : MergedPart {
  unsigned number = 0;
  std::size_t length = 0;  // data bytes the head block's length gives it
};

struct MergedFile {
  // The head block of the take it was taken from, the head's fields, and the
  // merged data in CONTENT; DATA stays empty, as the sectors come from several
  // blocks. Its own INTACT() does not apply: MergedFile::INTACT() does.
  TapeFile tape;
  // Per take, the index of the file in that take's files, if it was found there.
  std::vector<std::optional<std::size_t>> found;
  MergedPart head;
  // The data block head that came with sector 1 (whose CRC covers it) is
  // the layout's: the sector count the head block's length gives, and
  // non-buffered.
  bool data_head_agrees = true;
  std::vector<MergedSector> sectors;  // 1..N for a file whose head block was read
  // Takes whose file of the same name, type and length holds other data, and
  // the sectors whose copies told the two apart: merged apart from this one.
  std::vector<std::size_t> told_apart;
  std::vector<unsigned> telling_sectors;

  // The head block and every sector SOUND, the data block head agreeing, and
  // no take told apart.
  bool intact() const;
  // INTACT with some part of it known only from a repaired copy.
  bool repaired() const;
  // The takes that disagreed anywhere, in take order.
  std::vector<std::size_t> disagreeing() const;
};

// The least share of differing bytes, and the least count, that marks two
// copies as other data; and the bits a copy may have slipped by at one place
// (noise that adds or swallows a bit without a glitch moves all after it).
inline constexpr std::size_t kOtherDataShare = 4;  // more than 1 in this many
inline constexpr std::size_t kOtherDataBytes = 8;
inline constexpr int kMaxSlipBits = 2;

// The bytes two copies read soundly differ in, both from a sector's first
// data byte, over as many bytes as both hold: counted with A slipped against
// B from the byte where that leaves the fewest.
std::size_t differing_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// Whether they differ as other data do.
bool other_data(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// How well a take read a sector, and its head block.
CopyState sector_state(const SectorInfo* sector);
CopyState head_state(const TapeFile& tape_file);

// Which of several recordings are takes of one tape: those that share a
// file (a head block read to its end with the same name, type and length),
// and so on through every recording one of them shares a file with. Each
// group holds recordings in the order given, the groups in the order of
// their first; a recording that shares no file (one with no head block
// read among them) is a tape of its own.
std::vector<std::vector<std::size_t>> tapes_of(std::span<const std::vector<TapeFile>> takes);

// The files of TAKES (each the files one scan found, in tape order), merged.
// A file goes with the first file of the same head block fields, from other
// takes, that no file of its take went with yet and that holds no other data
// (so the n-th of a name with the n-th); a file whose head block was not read
// to its end stands alone, as its take read it. Files come in the order the
// takes first show them.
std::vector<MergedFile> merge_takes(std::span<const std::vector<TapeFile>> takes);

}  // namespace tapescan
