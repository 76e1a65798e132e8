// CAS files for tests: the header laid out by the format's own
// CAS_HEADER_BYTES, then the data. The stored total may be set apart from
// the data actually there, to build files that lie about their size.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "format/cas_header.h"

struct CasFields {
  std::vector<std::uint8_t> DATA;
  std::uint8_t ID = CAS_ID;
  std::uint8_t TYPE = 0x01;
  std::uint16_t SIZE_WORD = 0;  // the header's length word
  std::uint8_t AUTOSTART = 0;
  std::optional<std::uint32_t> TOTAL;  // stored total; default header plus data
};

std::vector<std::uint8_t> MAKE_CAS(const CasFields& FIELDS);
