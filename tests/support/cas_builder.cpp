/*
 * Sizes one buffer for header and data together, then copies the header to its front and the data
 * right behind it.
 */
#include "tests/support/cas_builder.h"

#include <algorithm>

namespace tapescan::test {

std::vector<std::uint8_t> make_cas(const CasFields& fields) {
  auto size = static_cast<std::uint32_t>(CAS_HEADER_SIZE + fields.data.size());
  auto header = CAS_HEADER_BYTES({.ID = fields.id,
                                  .TOTAL = fields.total.value_or(size),
                                  .TYPE = fields.type,
                                  .LENGTH = fields.size_word,
                                  .AUTOSTART = fields.autostart});
  // Sized from the data, not from fields.total: 3 data bytes with a total of 100 still give
  // CAS_HEADER_SIZE + 3 bytes.
  std::vector<std::uint8_t> cas(size);
  std::copy(header.begin(), header.end(), cas.begin());
  std::copy(fields.data.begin(), fields.data.end(), cas.begin() + CAS_HEADER_SIZE);
  return cas;
}

}  // namespace tapescan::test
