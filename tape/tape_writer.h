// One TVC cassette file on tape: silences, the head block, the data block head
// and the numbered data sectors, each block framed by lead pulses.
#pragma once

#include <cstdint>

// The tape file writer: the reading phase, then every block of the tape.
void WRITE_TVC_FILE();
// Two silences and the head block.
void WRITE_TVC_HEADBLOCK();
// One silence and the data block head.
void WRITE_TVC_DATAHEAD();
// One sector numbered SECNUM: SIZE data bytes (0 stands for 256), then
// ENDFLAG and the CRC. Nothing while PERR is set.
void WRITE_TVC_DATASEC(std::uint8_t SIZE, std::uint8_t ENDFLAG);
