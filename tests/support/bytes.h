// Bytes and text for building inputs and expected values: little-endian
// numbers as the WAV and CAS formats store them, filler data, CR LF lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tapescan::test {

// The COUNT-byte little-endian number at AT; throws when it runs past the end.
inline std::uint32_t le(std::span<const std::uint8_t> bytes, std::size_t at, int count) {
  if (at + static_cast<std::size_t>(count) > bytes.size())
    throw std::out_of_range("number past the end of the bytes");
  std::uint32_t value = 0;
  for (int i = count; i-- > 0;)
    value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
  return value;
}
inline std::uint16_t l_e16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(le(bytes, at, 2));
}
inline std::uint32_t l_e32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return le(bytes, at, 4);
}

// VALUE written low byte first over the COUNT bytes at AT.
inline void put_le(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value, int count) {
  for (int i = 0; i < count; ++i)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// VALUE appended low byte first in COUNT bytes.
inline void append_le(std::vector<std::uint8_t>& bytes, std::uint32_t value, int count) {
  for (int i = 0; i < count; ++i)
    bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// N bytes whose value is their index modulo 256.
inline std::vector<std::uint8_t> index_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// N bytes that vary from one to the next and from sector to sector, and
// with SALT: data whose every byte shows where it came from.
inline std::vector<std::uint8_t> varied_bytes(std::size_t n, unsigned salt = 0) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 13 + salt) ^ (i >> 8));
  return bytes;
}

// Lines joined with CR LF, each one ended by it.
inline std::string crlf_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines)
    text += line + "\r\n";
  return text;
}

}  // namespace tapescan::test
