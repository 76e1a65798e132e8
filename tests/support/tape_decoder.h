// A converter recording read back by the scanner's decoder and held against
// the exact tape layout: every silence, lead pulse and bit pulse must be the
// converter's own tables, so any deviation shows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "scan/cli/scan_samples.h"

struct DecodedSector {
  std::uint8_t NUMBER = 0;
  std::uint8_t SIZE_BYTE = 0;
  std::vector<std::uint8_t> DATA;
  std::uint8_t END_FLAG = 0;
  bool CRC_OK = false;
  std::size_t END = 0;  // WAV file offset of the first sample after its CRC
};

struct DecodedFile {
  std::string ERROR;               // empty when the recording is exactly one well-formed tape file
  std::vector<std::uint8_t> HEAD;  // head block bytes, from $00 to the CRC
  bool HEAD_CRC_OK = false;
  std::string NAME;
  std::uint8_t TYPE = 0;
  std::uint16_t LENGTH = 0;
  std::vector<std::uint8_t> DATA_HEAD;  // the six bytes of the data block head
  std::vector<DecodedSector> SECTORS;
  std::vector<std::uint8_t> DATA;  // all sector data, in order
};

// The scanner's reading of a whole audio file held in memory, through
// libsndfile as the program reads it. Throws ScanError as the program
// reports it.
ScanResult SCAN_FILE_BYTES(std::span<const std::uint8_t> BYTES, const ScanOptions& OPTIONS = {});

// A whole WAV file (header included): silences, head block, data block head,
// sectors.
DecodedFile DECODE_TVC_FILE(std::span<const std::uint8_t> WAV);
