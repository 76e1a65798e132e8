// What a scan is asked to do and what it gives back: plain data, shared by
// the scanner and the second reading, which decides from them whether a
// recording is read again.
#pragma once

#include <cstdint>
#include <vector>

#include "scan/decode/pulse_decoder.h"
#include "scan/dsp/low_pass.h"
#include "scan/source/sample_source.h"
#include "scan/tape/tape_parser.h"

namespace tapescan {

// Channels read of a recording with more where no channel is chosen: each
// costs a reading of its own.
inline constexpr unsigned kChannelsRead = 8;

struct ScanOptions {
  unsigned channel = 0;                  // counted from 0
  PeriodHistogram* histogram = nullptr;  // filled when given
  TapeParser::FileHook on_file;          // each file as soon as it is closed
  TapeParser::Steps steps;               // each block's steps as they are read
  // False: files and stray blocks only go to the hooks, not into the result
  // (a live input of any length in bounded memory).
  bool keep = true;
  bool repair = true;  // false: weak bits never flipped to make a CRC check
  // What each file keeps of its reading once closed, before any hook has it:
  // a program that reports and writes the files holds little more than
  // their sectors (and data, where it writes or merges them) to the end of a
  // long recording.
  FileDetail detail = FileDetail::kAll;
  LowPass::Shape low_pass = LowPass::Shape::kTriangle;  // ahead of the crossings
  // With KEEP, where the source can be read again: when a file is not read
  // intact, or a block not at all, the recording is read a second time
  // through the steep low-pass, and what that reading reads intact is taken
  // in place of what the first made of the same stretch of tape. on_file
  // then has each file once the readings are done, not as it closes.
  bool second_reading = true;
  // A bit in doubt decided by how well the filtered samples of it and the
  // bit after it fit each reading, not by their crossings alone: the second
  // reading's.
  bool weigh_samples = false;
};

struct ScanResult {
  SourceFormat format;
  std::uint64_t frames = 0;  // sample frames read
  std::vector<TapeFile> files;
  std::vector<TapeBlock> stray;
  std::vector<Echo> echoes;  // blocks that were echoes of others, in order
  HeaderCheck header;  // the source's, after its last frame
};

}  // namespace tapescan
