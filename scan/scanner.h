// A whole recording scanned: the WAV read in pieces, decoded and parsed.
#pragma once

#include <vector>

#include "scan/pulse_decoder.h"
#include "scan/tape_parser.h"
#include "scan/wav_reader.h"

struct ScanOptions {
  unsigned CHANNEL = 0;                  // counted from 0
  PeriodHistogram* HISTOGRAM = nullptr;  // filled when given
  TapeParser::FileHook ON_FILE;          // each file as soon as it is closed
};

struct ScanResult {
  WavFormat FORMAT;
  std::vector<TapeFile> FILES;
  std::vector<TapeBlock> STRAY;
};

// Throws WavError when the recording cannot be read.
ScanResult SCAN_RECORDING(ByteSource& SOURCE, const ScanOptions& OPTIONS = {});
