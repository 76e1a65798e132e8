// Reads a recording written by the converter back into pulses and bytes.
// It expects the exact pulse tables, so any deviation shows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

enum class PieceKind { SILENCE, LEAD, SYNC, BYTES, ODD };

struct Piece {
  PieceKind KIND;
  std::size_t COUNT = 0;            // silence samples, lead pulses, bytes
  std::vector<std::uint8_t> BYTES;  // for BYTES
};

// The samples after the 44-byte header, as pieces: adjacent silences and
// lead pulses merged, bits gathered into bytes (least significant bit first).
std::vector<Piece> DECODE_PIECES(std::span<const std::uint8_t> SAMPLES);

struct DecodedSector {
  std::uint8_t NUMBER = 0;
  std::uint8_t SIZE_BYTE = 0;
  std::vector<std::uint8_t> DATA;
  std::uint8_t END_FLAG = 0;
  bool CRC_OK = false;
};

struct DecodedFile {
  std::string ERROR;               // empty when the layout was as expected
  std::vector<std::uint8_t> HEAD;  // head block bytes, from $00 to the CRC
  bool HEAD_CRC_OK = false;
  std::string NAME;
  std::uint8_t TYPE = 0;
  std::uint16_t LENGTH = 0;
  std::vector<std::uint8_t> DATA_HEAD;  // the six bytes of the data block head
  std::vector<DecodedSector> SECTORS;
  std::vector<std::uint8_t> DATA;  // all sector data, in order
};

// A whole WAV file (header included), checked piece by piece against the
// tape layout: silences, head block, data block head, sectors.
DecodedFile DECODE_TVC_FILE(std::span<const std::uint8_t> WAV);

// The CRC register after BYTES, bit 0 of each byte first, from START.
std::uint16_t TAPE_CRC(std::span<const std::uint8_t> BYTES, std::uint16_t START = 0);
