/*
 * Feeds bits singly through a 16-bit register, and checks data by recomputing that register
 * against the stored word.
 */
#include "format/crc.h"

std::uint16_t CRCCALC(std::uint8_t BIT, std::uint16_t HL) {
  std::uint16_t BX = HL;
  std::uint8_t AL = static_cast<std::uint8_t>((BX >> 8) ^ (BIT != 0 ? 0x80 : 0x00));
  bool CY = (AL & 0x80) != 0;
  // Flipping $0810 before the shift flips $1020 after it; the 1 added below completes $1021.
  if (CY) BX ^= 0x0810;
  BX = static_cast<std::uint16_t>(BX << 1);
  if (CY) BX = static_cast<std::uint16_t>(BX + 1);
  return BX;
}

std::uint16_t BYTES_CRC(std::span<const std::uint8_t> BYTES, std::uint16_t START) {
  std::uint16_t crc = START;
  for (std::uint8_t b : BYTES) {
    for (int i = 0; i < 8; ++i)
      crc = CRCCALC(static_cast<std::uint8_t>((b >> i) & 1), crc);
  }
  return crc;
}

bool CRC_MATCHES(std::span<const std::uint8_t> CHECKED, std::uint16_t START) {
  // Under two bytes there is no stored word, and the subtraction below would wrap.
  if (CHECKED.size() < 2) return false;
  std::size_t n = CHECKED.size() - 2;
  auto stored = static_cast<std::uint16_t>(CHECKED[n] | CHECKED[n + 1] << 8);
  return BYTES_CRC(CHECKED.first(n), START) == stored;
}
