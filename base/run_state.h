// The run state: one set of globals that every routine of the conversion
// works on, plus the console helpers PRINT_LINE and MSG.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/file_io.h"

// The data buffer: indices 0 to 65520.
inline constexpr std::size_t MYMEM_SIZE = 65521;
using MYMEM = std::array<std::uint8_t, MYMEM_SIZE>;
using PMYMEM = std::unique_ptr<MYMEM>;

// Texts stored in the run state hold at most this many characters.
inline constexpr std::size_t TEXT_MAX = 255;

extern BinaryFile INFILE;        // the CAS file
extern BinaryFile OUTFILE;       // the WAV file
extern std::int32_t WRTCNT;      // sample bytes written after the WAV header
extern std::uint16_t PFIND;      // index of the next data byte in INBUFF
extern std::uint8_t PERR;        // error counter, see MSG
extern const std::uint8_t* WHD;  // the WAV header template
extern std::uint16_t CCRC;       // running CRC of the current block or sector
extern std::uint16_t ZCRC;       // copy of CCRC taken when a sector's CRC is written
extern std::uint16_t DFSIZE;     // total size from the CAS header, then the data size
extern std::uint16_t LOF;        // length of file written into the head block
extern std::int16_t LOFNAME;     // length of TVCNAME
extern std::int16_t BIHS;        // bytes in head: LOFNAME + 17
extern std::string TVCNAME;      // the file name recorded on tape
extern std::uint8_t VNUM;        // file version number in the head block
extern std::uint8_t SECNUM;      // sector being written, 0 for the head block
extern std::uint8_t TYPECAS;     // file type from the CAS header
extern std::uint8_t CASAUTO;     // autostart byte from the CAS header
extern std::uint16_t SIZECAS;    // size word from the CAS header
extern PMYMEM INBUFF;            // the data buffer, owned by WRITE_TVC_FILE

// Cuts a text to TEXT_MAX characters, as every stored text is.
std::string TEXT(std::string_view S);

// Writes S to standard output as it stands, at once. Pending samples of the
// WAV file are written out first, so whatever the console shows is on disk.
void PRINT(std::string_view S);
// PRINT of S followed by CR LF.
void PRINT_LINE(std::string_view S = {});

// Prints S as a line and counts it in PERR.
void MSG(std::string_view S);
