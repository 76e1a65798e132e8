// A converter recording read back by the scanner's decoder and held against
// the exact tape layout: every silence, lead pulse and bit pulse must be the
// converter's own tables, so any deviation shows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "scan/cli/scan_samples.h"

namespace tapescan::test {

struct DecodedSector {
  std::uint8_t number = 0;
  std::uint8_t size_byte = 0;
  std::vector<std::uint8_t> data;
  std::uint8_t end_flag = 0;
  bool crc_ok = false;
  std::size_t end = 0;  // WAV file offset of the first sample after its CRC
};

struct DecodedFile {
  std::string error;               // empty when the recording is exactly one well-formed tape file
  std::vector<std::uint8_t> head;  // head block bytes, from $00 to the CRC
  bool head_crc_ok = false;
  std::string name;
  std::uint8_t type = 0;
  std::uint16_t length = 0;
  std::vector<std::uint8_t> data_head;  // the six bytes of the data block head
  std::vector<DecodedSector> sectors;
  std::vector<std::uint8_t> data;  // all sector data, in order
};

// The scanner's reading of a whole audio file held in memory, through
// libsndfile as the program reads it. Throws ScanError as the program
// reports it.
ScanResult scan_file_bytes(std::span<const std::uint8_t> bytes, const ScanOptions& options = {});

// A whole WAV file (header included): silences, head block, data block head,
// sectors.
DecodedFile decode_tvc_file(std::span<const std::uint8_t> wav);

}  // namespace tapescan::test
