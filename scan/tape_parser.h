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

#include "scan/pulse_decoder.h"

struct SectorInfo {
  std::uint8_t NUMBER = 0;
  std::uint8_t SIZE_BYTE = 0;  // data bytes, 0 for 256 (head: bytes in head)
  std::uint8_t END_FLAG = 0;
  std::size_t OFFSET = 0;  // index of its number byte in the block's bytes
  std::size_t LENGTH = 0;  // data bytes it carries
  bool COMPLETE = false;   // read up to its CRC
  bool CRC_OK = false;
  SamplePos POS = 0;
};

enum class BlockKind { UNKNOWN, HEAD, DATA };

struct TapeBlock {
  BlockKind KIND = BlockKind::UNKNOWN;
  BlockStart START;
  SamplePos END = 0;                // first sample after the last byte read
  double END_SPEED = 100;           // speed tracked up to the block's end
  std::vector<std::uint8_t> BYTES;  // from the $00 before the sync byte on
  std::vector<SamplePos> BYTE_POS;  // where each byte starts
  bool COMPLETE = false;            // read to the end its layout gives
  bool LAYOUT_OK = true;            // fields agree with each other
  std::uint8_t ANNOUNCED = 0;       // sectors announced by the data block head
  std::vector<SectorInfo> SECTORS;  // the head block's sector 0, or the data sectors
  // Read to its end with every CRC good.
  bool OK() const;
  // The first sector that is damaged or missing, if any.
  const SectorInfo* FIRST_BAD() const;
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
  std::vector<std::uint8_t> CONTENT;  // the sectors' data, in order
  // Every byte the head block announces was read, CRCs aside.
  bool COMPLETE() const;
  // COMPLETE with every CRC good.
  bool INTACT() const;
  // Numbers of the sectors whose CRC is bad or that were cut.
  std::vector<unsigned> SUSPECT_SECTORS() const;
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
  explicit TapeParser(FileHook ON_FILE = {}, Steps STEPS = {}, bool KEEP = true)
      : on_file_(std::move(ON_FILE)), steps_(std::move(STEPS)), keep_(KEEP) {}

  void BLOCK_START(const BlockStart& START) override;
  bool BYTE(std::uint8_t B, SamplePos POS, SamplePos END) override;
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
  bool NEXT_FIELD();
  void SECTOR_DONE();
  void BLOCK_DONE();
  void CLOSE_FILE();

  FileHook on_file_;
  Steps steps_;
  bool keep_;
  std::vector<TapeFile> files_;
  std::vector<TapeBlock> stray_;
  std::optional<TapeFile> open_;
  std::optional<TapeBlock> block_;
  std::size_t expected_ = 0;  // bytes needed before the next field can be read
  std::size_t sector_at_ = 0;
  double end_speed_ = 100;
};
