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
#include "scan/tape/echoes.h"
#include "scan/tape/sector_search.h"

namespace tapescan {

// A bit flipped to make a CRC check.
struct RepairedBit {
  std::size_t byte = 0;  // index in the block's bytes
  unsigned bit = 0;      // bit 0 first on tape
  SamplePos pos = 0;
};

struct SectorInfo {
  std::uint8_t number = 0;
  std::uint8_t size_byte = 0;  // data bytes, 0 for 256 (head: bytes in head)
  std::uint8_t end_flag = 0;
  std::size_t offset = 0;  // index of its number byte in the block's bytes
  std::size_t length = 0;  // data bytes it carries
  bool complete = false;   // read up to its CRC
  bool crc_ok = false;
  SamplePos pos = 0;
  // The bits flipped to make its CRC check, when it was repaired.
  std::vector<RepairedBit> repaired;
  // Where a glitch broke it: its bytes are those read up to there and those
  // counted back from the next sector found again, zeros between; or, where
  // the glitch only lost a bit or two, every bit read with those put back.
  std::optional<SamplePos> glitch;
  // Of its data bytes, those read before the glitch: the ones it left sound
  // where they were read.
  std::size_t read_before_glitch = 0;
  unsigned mended = 0;  // bits the glitch lost, put back to make its CRC check
  // Of the bits under its CRC, as the decoder read them: the least margin
  // (BitRead::margin, 1 where every bit was sure) and how many lay under
  // kWeakMargin.
  float weakest_margin = 1;
  unsigned weak_bits = 0;
  // Its CRC checks only with bits the scanner flipped or put back.
  bool altered() const { return !repaired.empty() || mended > 0; }
  // Its CRC checks as read, but some of its bits came close to reading the
  // other way: the sector a second capture is worth aiming at.
  bool weak() const { return complete && crc_ok && !altered() && weak_bits > 0; }
};

enum class BlockKind { kUnknown, kHead, kData };

struct TapeBlock {
  BlockKind kind = BlockKind::kUnknown;
  BlockStart start;
  SamplePos end = 0;       // first sample after the last byte read
  double end_speed = 100;  // speed tracked up to the block's end
  // From the $00 before the sync byte on (a closed data block, unless the
  // parser keeps ALL: up to its head only).
  std::vector<std::uint8_t> bytes;
  std::vector<SamplePos> byte_pos;  // where each byte starts (kept with FileDetail::ALL only)
  bool complete = false;            // read to the end its layout gives
  bool layout_ok = true;            // fields agree with each other
  std::uint8_t announced = 0;       // sectors announced by the data block head
  std::vector<SectorInfo> sectors;  // the head block's sector 0, or the data sectors
  // A glitch that cut the block short, or broke a data block's head.
  std::optional<SamplePos> glitch;
  // Read to its end with every CRC good.
  bool ok() const;
  // The first sector that is damaged or missing, if any.
  const SectorInfo* first_bad() const;
};

// One thing that keeps a file from being intact, and where it lies.
enum class ViolationKind {
  kNoHead,          // no head block before the data block
  kHeadCut,         // the head block stops before its end
  kHeadCrc,         // the head block's CRC is bad
  kHeadLayout,      // its bytes in head do not match its name length
  kNoData,          // the head block announces data, none was found
  kDataUnexpected,  // a data block after a head block that announces none
  kDataHeadCut,     // the data block stops within its head
  kDataHead,        // the data block head's buffering byte is not the layout's
  kSectorCount,     // the data block head announces another count than the length needs
  kSectorNumber,    // a sector numbered outside 1..the count announced
  kSectorOrder,     // a sector before one with a lower number
  kSectorRepeated,  // a sector number read a second time
  kSectorMissing,   // a sector number never read
  kSectorCut,       // a sector stops before its CRC
  kSectorCrc,       // a sector's CRC is bad
  kSectorLength,    // a sector carries other than the bytes the length gives it
  kEndFlagEarly,    // the end flag on a sector before the last
  kEndFlagMissing,  // no end flag on the last sector
  kLength,          // the data read is not as long as the head block says
};

struct Violation {
  ViolationKind kind;
  unsigned sector = 0;                // the sector concerned, where one is
  SamplePos pos = 0;                  // where it lies (a missing sector: where it was due)
  std::size_t found = 0, wanted = 0;  // counts or bytes, where the kind has them
  // The block it lies in: HEAD, DATA, or UNKNOWN for a block not found.
  BlockKind block() const;
};

struct TapeFile {
  std::optional<TapeBlock> head;
  std::optional<TapeBlock> data;
  // From the head block.
  std::string name;
  std::uint8_t type = 0;
  std::uint8_t protection = 0;
  std::uint8_t autostart = 0;
  std::uint8_t version = 0;
  std::uint16_t length = 0;
  // The sectors' data, in order (none kept with FileDetail::REPORT; a
  // program that has written the file may let it go: drop_data).
  std::vector<std::uint8_t> content;
  // Read intact by a second reading through the steep low-pass, where the
  // first reading had not read it so.
  bool second_reading = false;
  // Every byte the head block announces was read, CRCs aside.
  bool complete() const;
  // No violation: the head block's CRC good, the data block head sound, the
  // sectors numbered 1..N in order each once, N the count announced and the
  // count the length needs, every sector CRC good, the end flag on the last
  // sector only, and the data as long as the head block says.
  bool intact() const;
  // Every violation, in the order of the recording.
  std::vector<Violation> violations() const;
  // Numbers of the sectors whose CRC is bad or that were cut.
  std::vector<unsigned> suspect_sectors() const;
  // The sectors that are weak (SectorInfo::weak), head block first.
  std::vector<const SectorInfo*> weak_sectors() const;
  // Some bits of a sector repaired or put back.
  bool altered() const;
  // INTACT, and ALTERED.
  bool repaired() const;
  // Data bytes its data block's sectors carry: CONTENT's length, while it
  // is held.
  std::size_t data_read() const;
  // What only its reading needed let go, for a file held to the end of a
  // long recording: where each byte lay, and the data block's bytes past its
  // head, which CONTENT holds. What is asked of the file stays the same.
  void drop_reading();
  // CONTENT let go, once the file is written or where none is: what is asked
  // of the file stays the same, its data aside.
  void drop_data() { std::vector<std::uint8_t>().swap(content); }
};

// What a file keeps of its reading once it is closed.
enum class FileDetail {
  kAll,     // every byte read and where it lay
  kData,    // what its report reads, and its data (CONTENT): see drop_reading
  kReport,  // what its report reads alone: CONTENT left empty
};

class TapeParser : public BlockSink {
 public:
  // Called for every file once it is complete or can get no more blocks.
  using FileHook = std::function<void(TapeFile&)>;
  // The steps of each block, the moment each is read: what a live display
  // shows while the tape runs. Any may be left empty.
  struct Steps {
    std::function<void(const BlockStart&)> on_block;  // a lead-in and its sync: a block begins
    std::function<void(const TapeFile&)> on_head;     // a head block ended: the file it opens
    std::function<void(const TapeBlock&, const SectorInfo&)> on_sector;  // a data sector ended
    // A block that was neither head nor data, once the block after it has
    // ended (of which it may have been an echo) or the recording has.
    std::function<void(const TapeBlock&)> on_stray;
    std::function<void(const Echo&)> on_echo;  // a block that was an echo of another
  };
  // KEEP false: files and stray blocks are only handed over, never gathered,
  // so a live recording of any length is read in bounded memory.
  // REPAIR false: weak bits are never flipped to make a CRC check.
  // DETAIL other than ALL: each file's drop_reading done as it closes,
  // before on_file has it, and a stray block's byte_pos dropped.
  explicit TapeParser(FileHook on_file = {}, Steps steps = {}, bool keep = true, bool repair = true,
                      FileDetail detail = FileDetail::kAll)
      : on_file_(std::move(on_file)),
        steps_(std::move(steps)),
        keep_(keep),
        repair_(repair),
        detail_(detail) {}

  void block_start(const BlockStart& start) override;
  bool bit(const BitRead& b) override;
  // Eight bits at once, bit 0 first, none of them in doubt.
  bool byte(std::uint8_t b, SamplePos pos, SamplePos end);
  // True when the glitch is inside a data block whose file's length is
  // known: the parser then looks for the sectors after it in the bits.
  bool glitch(SamplePos pos) override;
  void block_lost(SamplePos pos) override;
  void block_speed(double speed) override;
  // The end of the recording: a file still open is closed.
  void finish();

  const std::vector<TapeFile>& files() const { return files_; }
  // Blocks that were neither a head nor a data block.
  const std::vector<TapeBlock>& stray() const { return stray_; }
  std::vector<TapeFile> take_files() { return std::move(files_); }
  std::vector<TapeBlock> take_stray() { return std::move(stray_); }
  // Blocks that were echoes of others (scan/tape/echoes.h), in order; kept
  // as files are.
  std::vector<Echo> take_echoes() { return std::move(echoes_); }

 private:
  bool byte_read(std::uint8_t b, SamplePos pos, SamplePos end);
  bool next_field();
  void check_crc(SectorInfo& s, std::size_t from);
  void margins_done(SectorInfo& s);
  std::size_t sector_crc_from() const;
  void sector_done();
  std::optional<std::uint16_t> file_length() const;
  bool search_bit(const BitRead& b);
  void slip_search();
  bool slip_bit(const BitRead& b);
  bool read_on(std::size_t from);
  bool slip_ended();
  bool resume(const SectorFound& found);
  std::optional<std::vector<std::uint8_t>> mended(const SectorFound& found, std::size_t span,
                                                  unsigned lost) const;
  void block_done();
  void stray_done();
  void hold_stray();
  void release_strays(const TapeBlock* next);
  void stray_out(TapeBlock b);
  bool echoed(const TapeBlock& b);
  bool echo_before(const TapeBlock& copy, const TapeBlock& original);
  void echo_found(const Echo& echo);
  void close_file();

  FileHook on_file_;
  Steps steps_;
  bool keep_;
  bool repair_;
  FileDetail detail_;
  std::vector<TapeFile> files_;
  std::vector<TapeBlock> stray_;
  EchoWatch watch_;
  std::vector<Echo> echoes_;
  // The open file's data block lies well below its head block: held open
  // until the next block, which may be the block it is an echo of.
  bool data_held_ = false;
  // A stray block not yet handed over: a block read from the lead-in it was
  // found on makes it none.
  std::optional<TapeBlock> stray_waiting_;
  // Those no longer waiting, held until the block after them ends: each may
  // be an echo of that block, a turn of tape before it.
  std::vector<TapeBlock> strays_held_;
  std::optional<TapeFile> open_;
  std::optional<TapeBlock> block_;
  std::size_t expected_ = 0;  // bytes needed before the next field can be read
  std::size_t sector_at_ = 0;
  SamplePos sector_pos_ = 0;  // where the byte at sector_at_ starts
  double end_speed_ = 100;

  // Bits gathered into the next byte.
  unsigned bits_ = 0, value_ = 0;
  SamplePos byte_start_ = 0;
  // The least confident decisions since the current CRC began, the least
  // margin of all of them, and how many were weak.
  WeakestBits weak_;
  float weakest_margin_ = 1;
  unsigned weak_bits_ = 0;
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

}  // namespace tapescan
