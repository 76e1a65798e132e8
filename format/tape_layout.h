// The TVC tape format as the converter writes it and the scanner reads it:
// the signal's timing, the blocks and their fields, and the limits that the
// 8-bit fields set.
//
// A tape file is two silences, the head block, one silence, the data block
// (its head, then sectors 1..N back to back), two silences. Each block is a
// lead-in of PRE pulses, one SYN pulse, its bytes, and a short lead-out.
#pragma once

#include <cstddef>
#include <cstdint>

// Samples per second of the recording.
inline constexpr std::uint32_t SAMPLE_RATE = 44100;

// Half periods, in samples at SAMPLE_RATE: every pulse is one square period,
// high half first.
inline constexpr std::size_t BT1_HALF = 8;   // a 1 bit, 2,756.25 Hz
inline constexpr std::size_t BT0_HALF = 11;  // a 0 bit, about 2,004.5 Hz
inline constexpr std::size_t PRE_HALF = 9;   // lead-in and lead-out, 2,450 Hz
inline constexpr std::size_t SYN_HALF = 17;  // sync before a block, about 1,297.1 Hz

// Lead pulse counts.
inline constexpr std::int16_t HEAD_PRE_PULSES = 10240;
inline constexpr std::int16_t DATA_PRE_PULSES = 5120;
inline constexpr std::int16_t AFTER_PULSES = 5;

// One silence, which the log calls "1 sec silence", is written as two
// halves of this many samples.
inline constexpr std::size_t SILENCE_HALF = 11026;

// Sectors and the limits of the 8-bit fields.
inline constexpr std::uint16_t SECTOR_SIZE = 256;
// 255 sectors of 256 bytes: the sector count and number are 8-bit fields.
inline constexpr std::uint32_t MAX_TAPE_DATA = 255 * SECTOR_SIZE - 1;  // 65,279
// Bytes in head = name length + this: the length byte, fill, type, length
// word, autostart, ten fill bytes and the version.
inline constexpr std::int16_t HEAD_BYTES_BEYOND_NAME = 17;
// The bytes-in-head field is 8-bit.
inline constexpr std::size_t MAX_TAPE_NAME = 255 - HEAD_BYTES_BEYOND_NAME;  // 238

// Data sectors a file of SIZE bytes takes: the last holds what is left.
constexpr std::uint32_t SECTORS_FOR(std::uint32_t SIZE) {
  return (SIZE + SECTOR_SIZE - 1u) / SECTOR_SIZE;
}
// Data bytes sector NUMBER (counted from 1) of a file of SIZE bytes carries:
// every sector is full but the last.
constexpr std::size_t SECTOR_DATA_BYTES(std::uint32_t SIZE, std::uint32_t NUMBER) {
  std::uint32_t before = (NUMBER - 1) * SECTOR_SIZE;
  return SIZE <= before ? 0 : SIZE - before < SECTOR_SIZE ? SIZE - before : SECTOR_SIZE;
}
// Data bytes a sector carries for its size byte: 0 stands for 256.
constexpr std::size_t SECTOR_LENGTH(std::uint8_t SIZE_BYTE) {
  return SIZE_BYTE == 0 ? SECTOR_SIZE : SIZE_BYTE;
}

// The fixed bytes of the block heads.
inline constexpr std::uint8_t START_BYTE = 0x00;
inline constexpr std::uint8_t SYNC_BYTE = 0x6A;
inline constexpr std::uint8_t HEAD_BLOCK = 0xFF;
inline constexpr std::uint8_t DATA_BLOCK = 0x00;
inline constexpr std::uint8_t NON_BUFFERED = 0x11;
inline constexpr std::uint8_t NOT_PROTECTED = 0x00;
inline constexpr std::uint8_t HEAD_SECTORS = 0x01;
inline constexpr std::uint8_t AUTOSTART = 0xFF;
inline constexpr std::uint8_t FILL_BYTE = 0x00;
inline constexpr int HEAD_FILL_BYTES = 10;
inline constexpr std::uint8_t END_FLAG_LAST = 0xFF;
inline constexpr std::uint8_t END_FLAG_MORE = 0x00;

// Offsets in a block's bytes, counted from the START_BYTE before the sync.
inline constexpr std::size_t AT_SYNC = 1;
inline constexpr std::size_t AT_KIND = 2;  // HEAD_BLOCK or DATA_BLOCK
inline constexpr std::size_t AT_BUFFERING = 3;
inline constexpr std::size_t AT_PROTECTION = 4;
inline constexpr std::size_t AT_SECTORS = 5;
inline constexpr std::size_t BLOCK_HEAD = 6;  // bytes before the first sector
// In the head block, its one sector: number, bytes in head, name length, name.
inline constexpr std::size_t AT_BIHS = 7;
inline constexpr std::size_t AT_NAME_LENGTH = 8;
// Number, size byte, end flag and CRC word around a sector's data.
inline constexpr std::size_t SECTOR_FRAME = 5;
// After the head block's name: fill, type, length word, autostart, the fill
// bytes, then the version.
inline constexpr std::size_t AFTER_NAME_TYPE = 1;
inline constexpr std::size_t AFTER_NAME_LENGTH = 2;
inline constexpr std::size_t AFTER_NAME_AUTOSTART = 4;
inline constexpr std::size_t AFTER_NAME_VERSION = 5 + HEAD_FILL_BYTES;
