/*
 * Builds a CAS image in memory by copying an encoded header and then the data into one buffer.
 */
#include "tests/support/cas_builder.h"

#include <algorithm>

std::vector<std::uint8_t> MAKE_CAS(const CasFields& FIELDS) {
  auto size = static_cast<std::uint32_t>(CAS_HEADER_SIZE + FIELDS.DATA.size());
  auto header = CAS_HEADER_BYTES({.ID = FIELDS.ID,
                                  .TOTAL = FIELDS.TOTAL.value_or(size),
                                  .TYPE = FIELDS.TYPE,
                                  .LENGTH = FIELDS.SIZE_WORD,
                                  .AUTOSTART = FIELDS.AUTOSTART});
  // Sized from the real data, never from TOTAL, so a false total changes only the header's bytes.
  std::vector<std::uint8_t> cas(size);
  std::copy(header.begin(), header.end(), cas.begin());
  std::copy(FIELDS.DATA.begin(), FIELDS.DATA.end(), cas.begin() + CAS_HEADER_SIZE);
  return cas;
}
