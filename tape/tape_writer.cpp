/*
 * Turns one CAS file into the pulses of a tape file. WRITE_TVC_FILE loads the data, then writes
 * the head block, the data block head and the sectors, in that order. The steps share run-wide
 * state: DFSIZE sets the lengths, SECNUM numbers the sectors, GET_NEXT moves through INBUFF and
 * CCRC gathers the checksum. The order matters, because the data block head leaves its CCRC for
 * the first sector to finish.
 */
#include "tape/tape_writer.h"

#include <memory>
#include <new>
#include <string>

#include "base/platform.h"
#include "base/run_state.h"
#include "base/runtime_error.h"
#include "format/hex.h"
#include "format/tape_layout.h"
#include "signal/byte_encoder.h"
#include "signal/wav_stream.h"
#include "tape/cas_reader.h"

namespace {

// The byte before the sync byte, then the sync byte: the block's CRC starts
// between the two.
void WRITE_BLOCK_START() {
  WRITE_BYTE(START_BYTE);
  CCRC = 0;
  WRITE_BYTE(SYNC_BYTE);
}

void WRITE_BYTE_LINE(std::uint8_t B, std::string_view WHAT) {
  WRITE_BYTE(B);
  PRINT_LINE("- $" + HEX(B) + " - " + std::string(WHAT));
}

// The buffer comes uncleared, so only bytes that READ_CAS_FILE has loaded hold meaningful data. No
// return follows RUNTIME_ERROR, which is relied on not to come back.
PMYMEM OBTAIN_BUFFER() {
  try {
    return MAKE_UNCLEARED<MYMEM>();
  } catch (const std::bad_alloc&) {
    RUNTIME_ERROR(ERR_NO_BUFFER);
  }
}

std::uint8_t LOW(std::uint32_t V) {
  return static_cast<std::uint8_t>(V & 0xFF);
}

// Sectors of the data block: the last one holds what is left, 1 to 256 bytes.
std::uint32_t SECTOR_COUNT() {
  return SECTORS_FOR(DFSIZE);
}

void PRINT_SECTOR_LINE(std::string_view WHAT) {
  PRINT_LINE("- $" + HEX(SECNUM) + " " + std::string(WHAT));
}

// The data sectors: all full but the last, which carries what is left and the
// end flag $FF. The order of lines and writes follows the classic layout: the
// first sector's line comes after it, a middle sector's before it.
void WRITE_TVC_DATASECTORS(std::uint32_t SECTORS) {
  PRINT_LINE();
  PRINT_LINE("= data sectors =");
  if (SECTORS == 0) {
    PRINT_LINE("- no data bytes, no data block");
    return;
  }
  SECNUM = 1;
  if (SECTORS > 1) {
    WRITE_TVC_DATASEC(0, END_FLAG_MORE);
    PRINT_SECTOR_LINE("data sector writing.");
    // The loop ends with SECNUM equal to SECTORS, which is the number the last sector needs; with
    // a single sector it is skipped and SECNUM stays 1.
    for (SECNUM = 2; SECNUM < SECTORS; ++SECNUM) {
      PRINT_SECTOR_LINE("data sector writing.");
      WRITE_TVC_DATASEC(0, END_FLAG_MORE);
    }
  }
  // The low byte is the remainder: 600 bytes make sectors of 256, 256 and 88. For 512 it is 0,
  // which stands for a full 256.
  std::uint8_t last_size = LOW(DFSIZE);
  WRITE_TVC_DATASEC(last_size, END_FLAG_LAST);
  PRINT_SECTOR_LINE(last_size != 0 ? "last, not full length data sector writing."
                                   : "last, full length data sector writing.");
}

}  // namespace

void WRITE_TVC_HEADBLOCK() {
  WRITE_TVC_SILENCE();
  WRITE_TVC_SILENCE();
  PRINT_LINE();
  PRINT_LINE("= head block writing =");
  WRITE_TVC_HEADPRE();
  WRITE_TVC_SYNCRONE();
  WRITE_BLOCK_START();
  PRINT_LINE("- $00 $6A - standard start bytes");
  WRITE_BYTE(HEAD_BLOCK);
  PRINT_LINE("- $FF - head tmb");
  WRITE_BYTE(NON_BUFFERED);
  PRINT_LINE("- $11 - non puffered file");
  WRITE_BYTE(NOT_PROTECTED);
  PRINT_LINE("- $00 - non writeprotected");
  WRITE_BYTE(HEAD_SECTORS);
  PRINT_LINE("- $01 - one sector in the head");
  // SECNUM is still 0 here, set by WRITE_TVC_FILE before the call.
  WRITE_BYTE_LINE(SECNUM, "sectornumber");
  LOFNAME = static_cast<std::int16_t>(TVCNAME.size());
  BIHS = static_cast<std::int16_t>(LOFNAME + HEAD_BYTES_BEYOND_NAME);
  LOF = DFSIZE;
  WRITE_BYTE_LINE(LOW(static_cast<std::uint32_t>(BIHS)), "bytes in head");
  WRITE_BYTE_LINE(LOW(static_cast<std::uint32_t>(LOFNAME)), "length of filename");
  WRITE_STRING(TVCNAME);
  PRINT_LINE("- \"" + TVCNAME + "\" - filename in wav");
  WRITE_BYTE(FILL_BYTE);
  PRINT_LINE("- $00 - standard fill byte");
  WRITE_BYTE_LINE(TYPECAS, "file type");
  WRITE_WORD(LOF);
  PRINT_LINE("- $" + HEX16(LOF) + "- length of file");
  WRITE_BYTE(AUTOSTART);
  PRINT_LINE("- $00 - program file is autostarting");
  for (int i = 0; i < HEAD_FILL_BYTES; ++i)
    WRITE_BYTE(FILL_BYTE);
  PRINT_LINE("- $00 .. $00 -standard filling bytes");
  VNUM = 0;
  WRITE_BYTE(VNUM);
  PRINT_LINE("- tvc file version number: $" + HEX(VNUM));
  WRITE_BYTE(END_FLAG_MORE);
  PRINT_LINE("- $00 - this is not the last sector");
  // The checksum is taken before it is written, because its own bits also pass through WRITE_BIT
  // and change CCRC.
  std::uint16_t crc = CCRC;
  WRITE_WORD(crc);
  WRITE_TVC_AFTER();
}

void WRITE_TVC_DATAHEAD() {
  WRITE_TVC_SILENCE();
  PRINT_LINE();
  PRINT_LINE("= data block head =");
  WRITE_TVC_DATAPRE();
  WRITE_TVC_SYNCRONE();
  // CCRC restarts here and no checksum closes this head; its bytes count towards the CRC of sector
  // 1.
  WRITE_BLOCK_START();
  PRINT_LINE("- $00 $6A - standard start bytes");
  WRITE_BYTE(DATA_BLOCK);
  PRINT_LINE("- $00 - data tmb");
  WRITE_BYTE(NON_BUFFERED);
  PRINT_LINE("- $11 - non puffered file");
  WRITE_BYTE(NOT_PROTECTED);
  PRINT_LINE("- $00 - non write protected");
  WRITE_BYTE_LINE(LOW(SECTOR_COUNT()), "number of sectors in this tmb");
  PRINT_LINE();
}

void WRITE_TVC_DATASEC(std::uint8_t SIZE, std::uint8_t ENDFLAG) {
  if (PERR != 0) return;
  // Sector 1 carries on the CCRC begun in the data block head; each later sector starts its own
  // from 0.
  if (SECNUM > 1) CCRC = 0;
  WRITE_BYTE(SECNUM);
  WRITE_BYTE(SIZE);
  std::size_t count = SECTOR_LENGTH(SIZE);
  // GET_NEXT advances PFIND, so each sector takes up the data where the one before it stopped.
  for (std::size_t i = 0; i < count; ++i)
    WRITE_BYTE(GET_NEXT());
  WRITE_BYTE(ENDFLAG);
  ZCRC = CCRC;
  WRITE_WORD(ZCRC);
}

void WRITE_TVC_FILE() {
  INBUFF = OBTAIN_BUFFER();
  READ_CAS_FILE();
  // Checked before the first pulse is written, so the size is known to fit before any block goes
  // out.
  if (DFSIZE > MAX_TAPE_DATA) {
    MSG("! File too large: " + std::to_string(DFSIZE) + " data bytes, at most " +
        std::to_string(MAX_TAPE_DATA) + " fit on tape");
    END_RUN(1);
  }
  std::uint32_t sectors = SECTOR_COUNT();
  // The head block carries sector number 0. Without data it stays 0, and the closing line then
  // reports 0 sectors.
  SECNUM = 0;
  WRITE_TVC_HEADBLOCK();
  // With no data there is neither a data block head nor its closing pulses, but
  // WRITE_TVC_DATASECTORS is still called to print its note.
  if (sectors > 0) WRITE_TVC_DATAHEAD();
  WRITE_TVC_DATASECTORS(sectors);
  if (sectors > 0) WRITE_TVC_AFTER();
  WRITE_TVC_SILENCE();
  WRITE_TVC_SILENCE();
  PRINT_LINE();
  PRINT_LINE("FILE write done. ($" + HEX(SECNUM) + " (" + std::to_string(SECNUM) + ") sectors)");
  // The data is gone from here on, so GET_NEXT must not be called until a new buffer is loaded.
  INBUFF.reset();
}
