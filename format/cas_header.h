// The CAS file: a 144-byte header followed by the file's data bytes. The
// header's total size (header included) is stored as a count of 128-byte
// blocks and the bytes of the last one; the converter takes the data length
// from it, modulo 65,536.
#pragma once

#include <array>
#include <cstdint>
#include <span>

inline constexpr std::uint16_t CAS_HEADER_SIZE = 144;  // $90
inline constexpr std::uint8_t CAS_ID = 0x11;           // identification byte
inline constexpr std::uint32_t CAS_BLOCK = 128;

// Offsets of the header's fields; words are low byte first.
inline constexpr std::size_t CAS_AT_ID = 0;
inline constexpr std::size_t CAS_AT_PROTECTION = 1;  // 1: copy protected
inline constexpr std::size_t CAS_AT_BLOCKS = 2;      // word: whole 128-byte blocks
inline constexpr std::size_t CAS_AT_LAST_BLOCK = 4;  // word: bytes in the last block
inline constexpr std::size_t CAS_AT_UNUSED = 6;      // 6 to 128: unused
inline constexpr std::size_t CAS_AT_TYPE = 129;
inline constexpr std::size_t CAS_AT_LENGTH = 130;     // word: the program's length
inline constexpr std::size_t CAS_AT_AUTOSTART = 132;  // $FF: autostarting
inline constexpr std::size_t CAS_AT_REST = 133;       // 133 to 143: the rest of the header
inline constexpr std::size_t CAS_AT_VERSION = 143;    // written by tapescan, never read

inline constexpr std::uint8_t CAS_PROTECTED = 0x01;
inline constexpr std::uint8_t CAS_AUTOSTART = 0xFF;

// The total size (header included) the two size words give.
constexpr std::uint32_t CAS_TOTAL(std::uint32_t BLOCKS, std::uint32_t LAST_BLOCK) {
  return BLOCKS * CAS_BLOCK + LAST_BLOCK;
}

// What a CAS header holds; CAS_HEADER_BYTES lays it out.
struct CasHeader {
  std::uint8_t ID = CAS_ID;
  std::uint8_t PROTECTION = 0;
  std::uint32_t TOTAL = CAS_HEADER_SIZE;  // header included
  std::uint8_t TYPE = 0;
  std::uint16_t LENGTH = 0;
  std::uint8_t AUTOSTART = 0;
  std::uint8_t VERSION = 0;
};

std::array<std::uint8_t, CAS_HEADER_SIZE> CAS_HEADER_BYTES(const CasHeader& HEADER);
