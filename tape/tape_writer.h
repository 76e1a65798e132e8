// One TVC cassette file on tape: silences, the head block, the data block head
// and the numbered data sectors, each block framed by lead pulses.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint16_t SECTOR_SIZE = 256;
// 255 sectors of 256 bytes: the sector count and number are 8-bit fields.
inline constexpr std::uint32_t MAX_TAPE_DATA = 255 * SECTOR_SIZE - 1;  // 65,279
// The bytes-in-head field (name length + 17) is 8-bit.
inline constexpr std::size_t MAX_TAPE_NAME = 255 - 17;  // 238

inline constexpr std::uint8_t END_FLAG_LAST = 0xFF;
inline constexpr std::uint8_t END_FLAG_MORE = 0x00;

// The fixed bytes of the block heads.
inline constexpr std::uint8_t START_BYTE = 0x00;
inline constexpr std::uint8_t SYNC_BYTE = 0x6A;
inline constexpr std::uint8_t HEAD_BLOCK = 0xFF;
inline constexpr std::uint8_t DATA_BLOCK = 0x00;
inline constexpr std::uint8_t NON_BUFFERED = 0x11;
inline constexpr std::uint8_t NOT_PROTECTED = 0x00;
inline constexpr std::uint8_t HEAD_SECTORS = 0x01;
inline constexpr std::uint8_t AUTOSTART = 0xFF;
inline constexpr int HEAD_FILL_BYTES = 10;
// Bytes in head = name length + this: the length byte, fill, type, length
// word, autostart, ten fill bytes and the version.
inline constexpr std::int16_t HEAD_BYTES_BEYOND_NAME = 17;

// The tape file writer: the reading phase, then every block of the tape.
void WRITE_TVC_FILE();
// Two silences and the head block.
void WRITE_TVC_HEADBLOCK();
// One silence and the data block head.
void WRITE_TVC_DATAHEAD();
// One sector numbered SECNUM: SIZE data bytes (0 stands for 256), then
// ENDFLAG and the CRC. Nothing while PERR is set.
void WRITE_TVC_DATASEC(std::uint8_t SIZE, std::uint8_t ENDFLAG);
