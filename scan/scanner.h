// A recording scanned: samples pushed in blocks of any size as they come
// (from a file, memory, the browser's decoder or a live input), decoded and
// parsed into tape files, each handed over the moment it closes; from a
// recording that can be read again, once it has been read (SCAN_SAMPLES),
// so that a second reading can stand in for a file the first fell short on.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "scan/pulse_decoder.h"
#include "scan/sample_source.h"
#include "scan/tape_parser.h"

struct ScanOptions {
  unsigned CHANNEL = 0;                  // counted from 0
  PeriodHistogram* HISTOGRAM = nullptr;  // filled when given
  TapeParser::FileHook ON_FILE;          // each file as soon as it is closed
  TapeParser::Steps STEPS;               // each block's steps as they are read
  // False: files and stray blocks only go to the hooks, not into the result
  // (a live input of any length in bounded memory).
  bool KEEP = true;
  bool REPAIR = true;  // false: weak bits never flipped to make a CRC check
  LowPass::Shape LOW_PASS = LowPass::Shape::TRIANGLE;  // ahead of the crossings
  // With KEEP, where the source can be read again: when a file is not read
  // intact, or a block not at all, the recording is read a second time
  // through the steep low-pass, and what that reading reads intact is taken
  // in place of what the first made of the same stretch of tape. ON_FILE
  // then has each file once the readings are done, not as it closes.
  bool SECOND_READING = true;
};

struct ScanResult {
  SourceFormat FORMAT;
  std::uint64_t FRAMES = 0;  // sample frames read
  std::vector<TapeFile> FILES;
  std::vector<TapeBlock> STRAY;
  HeaderCheck HEADER;  // the source's, after its last frame
};

class Scanner {
 public:
  // Throws InputError when FORMAT has no channel OPTIONS.CHANNEL.
  Scanner(const SourceFormat& FORMAT, const ScanOptions& OPTIONS);
  // Frames with the format's channels interleaved; any count, also 0.
  void PUSH(std::span<const float> FRAMES);
  // The end of the recording: a block still being read is cut short.
  ScanResult FINISH();

 private:
  SourceFormat format_;
  unsigned channel_;
  TapeParser parser_;
  PulseDecoder decoder_;
  std::vector<float> picked_;
  std::uint64_t frames_ = 0;
};

// A recording read once, and a second time where OPTIONS.SECOND_READING
// calls for it: its frames pushed, AGAIN asked at their end, all of them
// pushed once more from the first where it says so, then FINISH. With the
// second reading allowed, OPTIONS.ON_FILE has each file at FINISH.
class Readings {
 public:
  // Throws InputError when FORMAT has no channel OPTIONS.CHANNEL.
  Readings(const SourceFormat& FORMAT, const ScanOptions& OPTIONS);
  void PUSH(std::span<const float> FRAMES) { scanner_->PUSH(FRAMES); }
  // The end of the first reading: true when a file was not read intact, or
  // a block not at all, and the recording is to be pushed once more.
  bool AGAIN();
  // The end of the last reading.
  ScanResult FINISH();

 private:
  SourceFormat format_;
  ScanOptions options_;
  bool second_allowed_;
  std::optional<Scanner> scanner_;
  std::optional<ScanResult> first_;
};

// Every frame of SOURCE pushed through a Scanner, and a second time where
// OPTIONS.SECOND_READING calls for it. Throws InputError when the recording
// cannot be read, or has no channel OPTIONS.CHANNEL.
ScanResult SCAN_SAMPLES(SampleSource& SOURCE, const ScanOptions& OPTIONS = {});
