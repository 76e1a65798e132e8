// The bytes of each block read back by the layout the converter writes: the
// head block with its one sector, the data block head and its numbered
// sectors, every CRC checked; head and data blocks gathered into tape files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scan/decode/pulse_decoder.h"
#include "scan/tape/bit_repair.h"
#include "scan/tape/sector_search.h"

// A bit flipped to make a CRC check.
struct RepairedBit {
  std::size_t BYTE = 0;  // index in the block's bytes
  unsigned BIT = 0;      // bit 0 first on tape
  SamplePos POS = 0;
};

struct SectorInfo {
  std::uint8_t NUMBER = 0;
  std::uint8_t SIZE_BYTE = 0;  // data bytes, 0 for 256 (head: bytes in head)
  std::uint8_t END_FLAG = 0;
  std::size_t OFFSET = 0;  // index of its number byte in the block's bytes
  std::size_t LENGTH = 0;  // data bytes it carries
  bool COMPLETE = false;   // read up to its CRC
  bool CRC_OK = false;
  SamplePos POS = 0;
  // The bits flipped to make its CRC check, when it was repaired.
  std::vector<RepairedBit> REPAIRED;
  // Where a glitch broke it: its bytes are those read up to there and those
  // counted back from the next sector found again, zeros between; or, where
  // the glitch only lost a bit or two, every bit read with those put back.
  std::optional<SamplePos> GLITCH;
  // Of its data bytes, those read before the glitch: the ones it left sound
  // where they were read.
  std::size_t READ_BEFORE_GLITCH = 0;
  unsigned MENDED = 0;  // bits the glitch lost, put back to make its CRC check
  // Its CRC checks only with bits the scanner flipped or put back.
  bool ALTERED() const { return !REPAIRED.empty() || MENDED > 0; }
};

enum class BlockKind { UNKNOWN, HEAD, DATA };

struct TapeBlock {
  BlockKind KIND = BlockKind::UNKNOWN;
  BlockStart START;
  SamplePos END = 0;                // first sample after the last byte read
  double END_SPEED = 100;           // speed tracked up to the block's end
  // From the $00 before the sync byte on (a closed data block, unless the
  // parser keeps ALL: up to its head only).
  std::vector<std::uint8_t> BYTES;
  std::vector<SamplePos> BYTE_POS;  // where each byte starts (kept with FileDetail::ALL only)
  bool COMPLETE = false;            // read to the end its layout gives
  bool LAYOUT_OK = true;            // fields agree with each other
  std::uint8_t ANNOUNCED = 0;       // sectors announced by the data block head
  std::vector<SectorInfo> SECTORS;  // the head block's sector 0, or the data sectors
  // A glitch that cut the block short, or broke a data block's head.
  std::optional<SamplePos> GLITCH;
  // Read to its end with every CRC good.
  bool OK() const;
  // The first sector that is damaged or missing, if any.
  const SectorInfo* FIRST_BAD() const;
};

// One thing that keeps a file from being intact, and where it lies.
enum class ViolationKind {
  NO_HEAD,           // no head block before the data block
  HEAD_CUT,          // the head block stops before its end
  HEAD_CRC,          // the head block's CRC is bad
  HEAD_LAYOUT,       // its bytes in head do not match its name length
  NO_DATA,           // the head block announces data, none was found
  DATA_UNEXPECTED,   // a data block after a head block that announces none
  DATA_HEAD_CUT,     // the data block stops within its head
  DATA_HEAD,         // the data block head's buffering byte is not the layout's
  SECTOR_COUNT,      // the data block head announces another count than the length needs
  SECTOR_NUMBER,     // a sector numbered outside 1..the count announced
  SECTOR_ORDER,      // a sector before one with a lower number
  SECTOR_REPEATED,   // a sector number read a second time
  SECTOR_MISSING,    // a sector number never read
  SECTOR_CUT,        // a sector stops before its CRC
  SECTOR_CRC,        // a sector's CRC is bad
  SECTOR_LENGTH,     // a sector carries other than the bytes the length gives it
  END_FLAG_EARLY,    // the end flag on a sector before the last
  END_FLAG_MISSING,  // no end flag on the last sector
  LENGTH,            // the data read is not as long as the head block says
};

struct Violation {
  ViolationKind KIND;
  unsigned SECTOR = 0;                // the sector concerned, where one is
  SamplePos POS = 0;                  // where it lies (a missing sector: where it was due)
  std::size_t FOUND = 0, WANTED = 0;  // counts or bytes, where the kind has them
  // The block it lies in: HEAD, DATA, or UNKNOWN for a block not found.
  BlockKind BLOCK() const;
};

struct TapeFile {
  std::optional<TapeBlock> HEAD;
  std::optional<TapeBlock> DATA;
  // From the head block.
  std::string NAME;
  std::uint8_t TYPE = 0;
  std::uint8_t PROTECTION = 0;
  std::uint8_t AUTOSTART = 0;
  std::uint8_t VERSION = 0;
  std::uint16_t LENGTH = 0;
  // The sectors' data, in order (none kept with FileDetail::REPORT; a
  // program that has written the file may let it go: DROP_DATA).
  std::vector<std::uint8_t> CONTENT;
  // Read intact by a second reading through the steep low-pass, where the
  // first reading had not read it so.
  bool SECOND_READING = false;
  // Every byte the head block announces was read, CRCs aside.
  bool COMPLETE() const;
  // No violation: the head block's CRC good, the data block head sound, the
  // sectors numbered 1..N in order each once, N the count announced and the
  // count the length needs, every sector CRC good, the end flag on the last
  // sector only, and the data as long as the head block says.
  bool INTACT() const;
  // Every violation, in the order of the recording.
  std::vector<Violation> VIOLATIONS() const;
  // Numbers of the sectors whose CRC is bad or that were cut.
  std::vector<unsigned> SUSPECT_SECTORS() const;
  // Some bits of a sector repaired or put back.
  bool ALTERED() const;
  // INTACT, and ALTERED.
  bool REPAIRED() const;
  // Data bytes its data block's sectors carry: CONTENT's length, while it
  // is held.
  std::size_t DATA_READ() const;
  // What only its reading needed let go, for a file held to the end of a
  // long recording: where each byte lay, and the data block's bytes past its
  // head, which CONTENT holds. What is asked of the file stays the same.
  void DROP_READING();
  // CONTENT let go, once the file is written or where none is: what is asked
  // of the file stays the same, its data aside.
  void DROP_DATA() { std::vector<std::uint8_t>().swap(CONTENT); }
};

// What a file keeps of its reading once it is closed.
enum class FileDetail {
  ALL,     // every byte read and where it lay
  DATA,    // what its report reads, and its data (CONTENT): see DROP_READING
  REPORT,  // what its report reads alone: CONTENT left empty
};

class TapeParser : public BlockSink {
 public:
  // Called for every file once it is complete or can get no more blocks.
  using FileHook = std::function<void(TapeFile&)>;
  // The steps of each block, the moment each is read: what a live display
  // shows while the tape runs. Any may be left empty.
  struct Steps {
    std::function<void(const BlockStart&)> ON_BLOCK;  // a lead-in and its sync: a block begins
    std::function<void(const TapeFile&)> ON_HEAD;     // a head block ended: the file it opens
    std::function<void(const TapeBlock&, const SectorInfo&)> ON_SECTOR;  // a data sector ended
    std::function<void(const TapeBlock&)> ON_STRAY;  // a block that was neither head nor data
  };
  // KEEP false: files and stray blocks are only handed over, never gathered,
  // so a live recording of any length is read in bounded memory.
  // REPAIR false: weak bits are never flipped to make a CRC check.
  // DETAIL other than ALL: each file's DROP_READING done as it closes,
  // before ON_FILE has it, and a stray block's BYTE_POS dropped.
  explicit TapeParser(FileHook ON_FILE = {}, Steps STEPS = {}, bool KEEP = true, bool REPAIR = true,
                      FileDetail DETAIL = FileDetail::ALL)
      : on_file_(std::move(ON_FILE)),
        steps_(std::move(STEPS)),
        keep_(KEEP),
        repair_(REPAIR),
        detail_(DETAIL) {}

  void BLOCK_START(const BlockStart& START) override;
  bool BIT(const BitRead& B) override;
  // Eight bits at once, bit 0 first, none of them in doubt.
  bool BYTE(std::uint8_t B, SamplePos POS, SamplePos END);
  // True when the glitch is inside a data block whose file's length is
  // known: the parser then looks for the sectors after it in the bits.
  bool GLITCH(SamplePos POS) override;
  void BLOCK_LOST(SamplePos POS) override;
  void BLOCK_SPEED(double SPEED) override;
  // The end of the recording: a file still open is closed.
  void FINISH();

  const std::vector<TapeFile>& FILES() const { return files_; }
  // Blocks that were neither a head nor a data block.
  const std::vector<TapeBlock>& STRAY() const { return stray_; }
  std::vector<TapeFile> TAKE_FILES() { return std::move(files_); }
  std::vector<TapeBlock> TAKE_STRAY() { return std::move(stray_); }

 private:
  bool BYTE_READ(std::uint8_t B, SamplePos POS, SamplePos END);
  bool NEXT_FIELD();
  void CHECK_CRC(SectorInfo& S, std::size_t FROM);
  std::size_t SECTOR_CRC_FROM() const;
  void SECTOR_DONE();
  std::optional<std::uint16_t> FILE_LENGTH() const;
  bool SEARCH_BIT(const BitRead& B);
  void SLIP_SEARCH();
  bool SLIP_BIT(const BitRead& B);
  bool READ_ON(std::size_t FROM);
  bool SLIP_ENDED();
  bool RESUME(const SectorFound& FOUND);
  std::optional<std::vector<std::uint8_t>> MENDED(const SectorFound& FOUND, std::size_t SPAN,
                                                  unsigned LOST) const;
  void BLOCK_DONE();
  void CLOSE_FILE();

  FileHook on_file_;
  Steps steps_;
  bool keep_;
  bool repair_;
  FileDetail detail_;
  std::vector<TapeFile> files_;
  std::vector<TapeBlock> stray_;
  std::optional<TapeFile> open_;
  std::optional<TapeBlock> block_;
  std::size_t expected_ = 0;  // bytes needed before the next field can be read
  std::size_t sector_at_ = 0;
  SamplePos sector_pos_ = 0;  // where the byte at sector_at_ starts
  double end_speed_ = 100;

  // Bits gathered into the next byte.
  unsigned bits_ = 0, value_ = 0;
  SamplePos byte_start_ = 0;
  // The least confident decisions since the current CRC began.
  WeakestBits weak_;
  // After a glitch: the search for the next sector, the numbers it looks
  // for, where the glitch came, and how many sectors from the one it broke
  // on are still to be marked as broken.
  std::optional<SectorSearch> search_;
  std::vector<unsigned> targets_;
  SamplePos glitch_ = 0;
  std::size_t glitch_at_ = 0;  // bytes of the block read when it came
  unsigned first_broken_ = 0;
  unsigned broken_ = 0;
  // The bits of the byte the glitch broke, and those put back in the sector
  // it broke.
  unsigned glitch_bits_ = 0, glitch_value_ = 0;
  unsigned mended_ = 0;
  // After a sector whose CRC failed with no glitch: the search is for the
  // place of the next sectors, and the bits it holds, a few of the bad
  // sector's first, are read on once it ends.
  bool slip_ = false;
  std::vector<BitRead> slip_bits_;
};
