// Bytes and text for building inputs and expected values: little-endian
// numbers as the WAV and CAS formats store them, filler data, CR LF lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// The COUNT-byte little-endian number at AT; throws when it runs past the end.
inline std::uint32_t LE(std::span<const std::uint8_t> BYTES, std::size_t AT, int COUNT) {
  if (AT + static_cast<std::size_t>(COUNT) > BYTES.size())
    throw std::out_of_range("number past the end of the bytes");
  std::uint32_t value = 0;
  for (int i = COUNT; i-- > 0;)
    value = value << 8 | BYTES[AT + static_cast<std::size_t>(i)];
  return value;
}
inline std::uint16_t LE16(std::span<const std::uint8_t> BYTES, std::size_t AT) {
  return static_cast<std::uint16_t>(LE(BYTES, AT, 2));
}
inline std::uint32_t LE32(std::span<const std::uint8_t> BYTES, std::size_t AT) {
  return LE(BYTES, AT, 4);
}

// VALUE written low byte first over the COUNT bytes at AT.
inline void PUT_LE(std::span<std::uint8_t> BYTES, std::size_t AT, std::uint32_t VALUE, int COUNT) {
  for (int i = 0; i < COUNT; ++i)
    BYTES[AT + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(VALUE >> (8 * i));
}

// VALUE appended low byte first in COUNT bytes.
inline void APPEND_LE(std::vector<std::uint8_t>& BYTES, std::uint32_t VALUE, int COUNT) {
  for (int i = 0; i < COUNT; ++i)
    BYTES.push_back(static_cast<std::uint8_t>(VALUE >> (8 * i)));
}

// N bytes whose value is their index modulo 256.
inline std::vector<std::uint8_t> INDEX_BYTES(std::size_t N) {
  std::vector<std::uint8_t> bytes(N);
  for (std::size_t i = 0; i < N; ++i)
    bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// N bytes that vary from one to the next and from sector to sector, and
// with SALT: data whose every byte shows where it came from.
inline std::vector<std::uint8_t> VARIED_BYTES(std::size_t N, unsigned SALT = 0) {
  std::vector<std::uint8_t> bytes(N);
  for (std::size_t i = 0; i < N; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 13 + SALT) ^ (i >> 8));
  return bytes;
}

// Lines joined with CR LF, each one ended by it.
inline std::string CRLF_LINES(const std::vector<std::string>& LINES) {
  std::string text;
  for (const auto& line : LINES)
    text += line + "\r\n";
  return text;
}
