/*
 * Looks each hexadecimal digit up in one table; a word is its two bytes joined.
 */
#include "format/hex.h"

#include <string_view>

namespace {
constexpr std::string_view HD = "0123456789ABCDEF";
}

std::string HEX(std::uint8_t X) {
  return {HD[X / 16], HD[X % 16]};
}

std::string HEX16(std::uint16_t W) {
  return HEX(static_cast<std::uint8_t>(W >> 8)) + HEX(static_cast<std::uint8_t>(W & 0xFF));
}
