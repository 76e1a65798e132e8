// The tape's checksum: a CRC-16 with polynomial $1021, register cleared to 0,
// fed with the bits in the order they go onto tape (bit 0 of each byte
// first) and written after the block or sector low byte first.
//
// What each CRC covers:
// - the head block: from the sync byte $6A up to and including its end flag;
// - sector 1 of a data block: from the sync byte of the data block head on,
//   the block head's bytes included, up to and including the sector's end flag;
// - every later sector: its number byte up to and including its end flag.
// The $00 before the sync byte is never covered.
#pragma once

#include <cstdint>
#include <span>

// One step with the register shifting towards its high end: the register
// after BIT (any non-zero value is a 1) enters HL.
std::uint16_t CRCCALC(std::uint8_t BIT, std::uint16_t HL);

// The register after every bit of BYTES, bit 0 of each byte first, from START.
std::uint16_t BYTES_CRC(std::span<const std::uint8_t> BYTES, std::uint16_t START = 0);

// Whether the CRC word (low byte first) that ends CHECKED is the register
// after the bytes before it, from START.
bool CRC_MATCHES(std::span<const std::uint8_t> CHECKED, std::uint16_t START = 0);
