// The reading phase: the CAS header read byte by byte and reported, and the
// data loaded into INBUFF.
#pragma once

#include <cstdint>

// One byte of INFILE at its current position.
std::uint8_t GETBYTE();

// INBUFF[PFIND], then PFIND + 1.
std::uint8_t GET_NEXT();

// The reading phase: checks the identification byte, works out DFSIZE, reports
// the header fields and loads the data into INBUFF (which must be allocated).
// Ends with PFIND 0, and PERR 1 after a wrong identification byte.
void READ_CAS_FILE();
