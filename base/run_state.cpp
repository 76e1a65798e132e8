/*
 * Holds the storage for the run's shared state and funnels console text from MSG through
 * PRINT_LINE into PRINT.
 */
#include "base/run_state.h"

BinaryFile INFILE;
BinaryFile OUTFILE;
std::int32_t WRTCNT = 0;
std::uint16_t PFIND = 0;
std::uint8_t PERR = 0;
const std::uint8_t* WHD = nullptr;
std::uint16_t CCRC = 0;
std::uint16_t ZCRC = 0;
std::uint16_t DFSIZE = 0;
std::uint16_t LOF = 0;
std::int16_t LOFNAME = 0;
std::int16_t BIHS = 0;
std::string TVCNAME;
std::uint8_t VNUM = 0;
std::uint8_t SECNUM = 0;
std::uint8_t TYPECAS = 0;
std::uint8_t CASAUTO = 0;
std::uint16_t SIZECAS = 0;
PMYMEM INBUFF;

std::string TEXT(std::string_view S) {
  return std::string(S.substr(0, TEXT_MAX));
}

void PRINT(std::string_view S) {
  // Does nothing while OUTFILE is not open, so the usage text can be printed before any WAV file
  // exists.
  FILE_FLUSH(OUTFILE);
  CONSOLE_WRITE(S);
}

void PRINT_LINE(std::string_view S) {
  std::string line(S);
  line += "\r\n";
  PRINT(line);
}

void MSG(std::string_view S) {
  PRINT_LINE(S);
  // A nonzero count makes RUN return status 1 even when the conversion reaches its end.
  PERR = static_cast<std::uint8_t>(PERR + 1);
}
