// How bytes and words of the format are shown in the converter's log and the
// scanner's report.
#pragma once

#include <cstdint>
#include <string>

// Two upper-case hexadecimal digits: 106 gives "6A".
std::string HEX(std::uint8_t X);
// Four digits of a 16-bit value, high byte first: 300 gives "012C".
std::string HEX16(std::uint16_t W);
