/*
 * Lays a CasHeader out as the 144 bytes that open a CAS file; bytes no field covers stay zero.
 */
#include "format/cas_header.h"

namespace {

void PUT_WORD(std::span<std::uint8_t> H, std::size_t AT, std::uint32_t W) {
  H[AT] = static_cast<std::uint8_t>(W);
  H[AT + 1] = static_cast<std::uint8_t>(W >> 8);
}

}  // namespace

std::array<std::uint8_t, CAS_HEADER_SIZE> CAS_HEADER_BYTES(const CasHeader& HEADER) {
  std::array<std::uint8_t, CAS_HEADER_SIZE> h{};
  h[CAS_AT_ID] = HEADER.ID;
  h[CAS_AT_PROTECTION] = HEADER.PROTECTION;
  // For 300 data bytes TOTAL is 444: 3 whole blocks and 60 bytes over.
  PUT_WORD(h, CAS_AT_BLOCKS, HEADER.TOTAL / CAS_BLOCK);
  PUT_WORD(h, CAS_AT_LAST_BLOCK, HEADER.TOTAL % CAS_BLOCK);
  h[CAS_AT_TYPE] = HEADER.TYPE;
  PUT_WORD(h, CAS_AT_LENGTH, HEADER.LENGTH);
  h[CAS_AT_AUTOSTART] = HEADER.AUTOSTART;
  h[CAS_AT_VERSION] = HEADER.VERSION;
  return h;
}
