// The CAS file: a 144-byte header followed by the file's data bytes.
#pragma once

#include <cstdint>

inline constexpr std::uint16_t CAS_HEADER_SIZE = 144;  // $90
inline constexpr std::uint8_t CAS_ID = 0x11;           // identification byte at offset 0

// One byte of INFILE at its current position.
std::uint8_t GETBYTE();

// INBUFF[PFIND], then PFIND + 1.
std::uint8_t GET_NEXT();

// The reading phase: checks the identification byte, works out DFSIZE, reports
// the header fields and loads the data into INBUFF (which must be allocated).
// Ends with PFIND 0, and PERR 1 after a wrong identification byte.
void READ_CAS_FILE();
