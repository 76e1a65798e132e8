#include "tests/support/cas_builder.h"

#include <algorithm>

std::vector<std::uint8_t> MAKE_CAS(const CasFields& FIELDS) {
  std::vector<std::uint8_t> cas(144 + FIELDS.DATA.size(), 0);
  std::uint32_t total = FIELDS.TOTAL.value_or(144 + static_cast<std::uint32_t>(FIELDS.DATA.size()));
  std::uint32_t blocks = total / 128;
  std::uint32_t rest = total % 128;
  cas[0] = FIELDS.ID;
  cas[2] = static_cast<std::uint8_t>(blocks);
  cas[3] = static_cast<std::uint8_t>(blocks >> 8);
  cas[4] = static_cast<std::uint8_t>(rest);
  cas[5] = static_cast<std::uint8_t>(rest >> 8);
  cas[129] = FIELDS.TYPE;
  cas[130] = static_cast<std::uint8_t>(FIELDS.SIZE_WORD);
  cas[131] = static_cast<std::uint8_t>(FIELDS.SIZE_WORD >> 8);
  cas[132] = FIELDS.AUTOSTART;
  std::copy(FIELDS.DATA.begin(), FIELDS.DATA.end(), cas.begin() + 144);
  return cas;
}

std::vector<std::uint8_t> INDEX_BYTES(std::size_t N) {
  std::vector<std::uint8_t> bytes(N);
  for (std::size_t i = 0; i < N; ++i)
    bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}
