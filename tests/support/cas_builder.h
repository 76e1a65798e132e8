// CAS files for tests: the header laid out by the format's own
// CAS_HEADER_BYTES, then the data. The stored total may be set apart from
// the data actually there, to build files that lie about their size.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "format/cas_header.h"

namespace tapescan::test {

struct CasFields {
  std::vector<std::uint8_t> data;
  std::uint8_t id = CAS_ID;
  std::uint8_t type = 0x01;
  std::uint16_t size_word = 0;  // the header's length word
  std::uint8_t autostart = 0;
  std::optional<std::uint32_t> total;  // stored total; default header plus data
};

std::vector<std::uint8_t> make_cas(const CasFields& fields);

}  // namespace tapescan::test
