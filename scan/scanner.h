// A whole recording scanned: samples read in blocks from a source, decoded
// and parsed into tape files.
#pragma once

#include <cstdint>
#include <vector>

#include "scan/pulse_decoder.h"
#include "scan/sample_source.h"
#include "scan/tape_parser.h"
#include "scan/wav_reader.h"

struct ScanOptions {
  unsigned CHANNEL = 0;                  // counted from 0
  PeriodHistogram* HISTOGRAM = nullptr;  // filled when given
  TapeParser::FileHook ON_FILE;          // each file as soon as it is closed
};

struct ScanResult {
  SourceFormat FORMAT;
  std::uint64_t FRAMES = 0;  // sample frames read
  std::vector<TapeFile> FILES;
  std::vector<TapeBlock> STRAY;
};

// Throws InputError when the recording cannot be read, or has no channel
// OPTIONS.CHANNEL.
ScanResult SCAN_SAMPLES(SampleSource& SOURCE, const ScanOptions& OPTIONS = {});

// SCAN_SAMPLES of a WAV file's bytes.
ScanResult SCAN_RECORDING(ByteSource& SOURCE, const ScanOptions& OPTIONS = {});
