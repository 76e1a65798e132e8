// CAS files for tests: the 144-byte header and the data.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct CasFields {
  std::vector<std::uint8_t> DATA;
  std::uint8_t ID = 0x11;
  std::uint8_t TYPE = 0x01;
  std::uint16_t SIZE_WORD = 0;         // offset 130
  std::uint8_t AUTOSTART = 0;          // offset 132
  std::optional<std::uint32_t> TOTAL;  // stored total; default 144 + data size
};

std::vector<std::uint8_t> MAKE_CAS(const CasFields& FIELDS);

// N bytes whose value is their index modulo 256.
std::vector<std::uint8_t> INDEX_BYTES(std::size_t N);
