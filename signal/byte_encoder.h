// Bits, bytes, words and texts as pulses, least significant bit first, and
// the CRC-16 kept over exactly the bits that go onto tape.
#pragma once

#include <cstdint>
#include <string_view>

#include "format/crc.h"

// One bit as a BT1 (1) or BT0 (0) pulse, then fed into CCRC.
void WRITE_BIT(std::uint8_t BT);
// Bit 0 first, bit 7 last.
void WRITE_BYTE(std::uint8_t B);
// Low byte first.
void WRITE_WORD(std::uint16_t W);
// Every character in order; no length byte, no terminator.
void WRITE_STRING(std::string_view S);
