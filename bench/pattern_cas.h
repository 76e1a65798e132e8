// The CAS file the benchmarks and bench/compare.sh convert: file type $01,
// data bytes whose values are their index modulo 256 (for 300 bytes it is the
// bundled sample), the header laid out by the format's own CAS_HEADER_BYTES.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/cas_header.h"

inline std::vector<std::uint8_t> PATTERN_CAS(std::size_t SIZE) {
  auto header =
      CAS_HEADER_BYTES({.TOTAL = static_cast<std::uint32_t>(CAS_HEADER_SIZE + SIZE), .TYPE = 0x01});
  std::vector<std::uint8_t> cas(header.begin(), header.end());
  for (std::size_t i = 0; i < SIZE; ++i)
    cas.push_back(static_cast<std::uint8_t>(i % 256));
  return cas;
}
