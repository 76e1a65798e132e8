#include "tape/cas_reader.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "base/run_state.h"
#include "format/cas_header.h"
#include "format/hex.h"

namespace {

// Reads and drops the header bytes from offset FROM up to offset TO.
void SKIP_BYTES(std::size_t FROM, std::size_t TO) {
  for (std::size_t i = FROM; i < TO; ++i)
    GETBYTE();
}

std::string HEX_AND_DECIMAL(std::uint16_t W) {
  return HEX16(W) + " (" + std::to_string(W) + ")";
}

// The data goes into INBUFF; a size beyond the buffer (a damaged total) is
// still read in full, so that a file too short for it stops as any short
// file does, but the bytes past the buffer are dropped.
void LOAD_DATA() {
  std::size_t in_buffer = std::min<std::size_t>(DFSIZE, MYMEM_SIZE);
  FILE_READ(INFILE, std::span(INBUFF->data(), in_buffer));
  std::array<std::uint8_t, 0x10000 - MYMEM_SIZE> beyond{};
  FILE_READ(INFILE, std::span(beyond.data(), DFSIZE - in_buffer));
}

}  // namespace

std::uint8_t GETBYTE() {
  std::uint8_t b = 0;
  FILE_READ(INFILE, std::span(&b, 1));
  return b;
}

std::uint8_t GET_NEXT() {
  std::uint8_t b = (*INBUFF)[PFIND];
  PFIND = static_cast<std::uint16_t>(PFIND + 1);
  return b;
}

void READ_CAS_FILE() {
  PERR = 0;
  if (GETBYTE() != CAS_ID) MSG("! File ID error");
  SKIP_BYTES(CAS_AT_PROTECTION, CAS_AT_BLOCKS);
  std::uint32_t BSL = GETBYTE();
  std::uint32_t BSH = GETBYTE();
  std::uint32_t BRL = GETBYTE();
  std::uint32_t BRH = GETBYTE();
  DFSIZE = static_cast<std::uint16_t>(CAS_TOTAL(BSL + 256 * BSH, BRL + 256 * BRH));
  PRINT_LINE("- Size stored at the start of CAS file: " + std::to_string(DFSIZE));
  SKIP_BYTES(CAS_AT_UNUSED, CAS_AT_TYPE);
  PRINT_LINE("- File size stored at the head of the CAS file: $" + HEX_AND_DECIMAL(DFSIZE));
  DFSIZE = static_cast<std::uint16_t>(DFSIZE - CAS_HEADER_SIZE);
  PRINT_LINE("- Tape data bytes in CAS file, without header (-$90): $" + HEX_AND_DECIMAL(DFSIZE));
  PRINT_LINE();
  TYPECAS = GETBYTE();
  PRINT_LINE("- Casette type stored in CAS header: $" + HEX(TYPECAS));
  std::uint16_t BL = GETBYTE();
  std::uint16_t BH = GETBYTE();
  SIZECAS = static_cast<std::uint16_t>(BL + 256 * BH);
  PRINT_LINE("- Casette size stored in CAS header: $" + HEX_AND_DECIMAL(SIZECAS));
  CASAUTO = GETBYTE();
  PRINT_LINE("- Autostart byte stored in CAS header: $" + HEX(CASAUTO));
  SKIP_BYTES(CAS_AT_REST, CAS_HEADER_SIZE);
  LOAD_DATA();
  PFIND = 0;
}
