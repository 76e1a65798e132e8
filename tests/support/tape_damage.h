// Converter recordings damaged the way tapes are, at places named by the tape
// layout (a bit of a byte of a block): a pulse stretched or squeezed, so that
// its bit is read wrongly or only just rightly, and a click, a run of samples
// held at one level. The places are found on the converter's own square
// wave, not by the scanner, so the damage lands where it is meant to whatever
// the scanner makes of it. Damage a 44,100 Hz recording first, resample after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/tape/tape_parser.h"
#include "tests/support/wav_signal.h"

// The converter's recording of a CAS file with DATA (type 1) under the tape
// name NAME.
Signal TAPE_RECORDING(const std::string& NAME, const std::vector<std::uint8_t>& DATA);

// Where a bit lies: block BLOCK of the recording (0 the first head block, 1
// its data block, 2 the next file's head block, ...), byte BYTE of it counted
// from the $00 before the sync byte, bit BIT of that byte (0 first on tape).
struct BitPlace {
  std::size_t BLOCK = 1;
  std::size_t BYTE = 0;
  unsigned BIT = 0;
};

// The byte of a data block that holds data byte INDEX of sector NUMBER.
std::size_t SECTOR_BYTE(unsigned NUMBER, std::size_t INDEX);

// A pulse made LENGTH samples long, its halves equal (an odd sample to the
// second): 20 reads as a 0 bit with little margin, 18 as a 1 bit with
// little margin, 22 and 16 as a sound 0 and 1.
struct PulseChange {
  BitPlace AT;
  std::size_t LENGTH = 0;
};
Signal RESHAPED(const Signal& IN, const std::vector<PulseChange>& CHANGES);

// Each of the COUNT bits from AT on read wrongly: a sound pulse of the other
// bit value, or (WEAK) one just across the 1/0 threshold.
Signal BITS_FLIPPED(const Signal& IN, BitPlace AT, std::size_t COUNT = 1, bool WEAK = false);

// The bytes from AT on (bit 0 of each) made NOW where they were WAS: each
// bit that differs read the other way, by a sound pulse.
Signal BYTES_REWRITTEN(const Signal& IN, BitPlace AT, const std::vector<std::uint8_t>& WAS,
                       const std::vector<std::uint8_t>& NOW);

// The pulse of bit AT recorded twice: a bit more on tape, sound like every
// other, so that all after it is read one bit late and no glitch shows it.
Signal BIT_ADDED(const Signal& IN, BitPlace AT);

// SAMPLES samples held at LEVEL, from the first sample of bit AT on.
Signal CLICKED(const Signal& IN, BitPlace AT, std::size_t SAMPLES, float LEVEL = 0.9f);

// SAMPLES samples of loud white noise from a fixed seed, from the first
// sample of bit AT on.
Signal NOISE_BURST(const Signal& IN, BitPlace AT, std::size_t SAMPLES, unsigned SEED = 1);

// A pulse simply missing: the second half of a 1 bit's pulse cut out
// cleanly, of the first 1 bit from AT on that another 1 bit follows. Its
// first half runs on into the next pulse's, one bit fewer is read, and no
// period the decoder measures is longer than a bit's may be.
Signal HALF_CUT(const Signal& IN, BitPlace AT);

// Bit AT's pulse played twice: one bit more, every period sound.
Signal PULSE_REPEATED(const Signal& IN, BitPlace AT);

// The COUNT bytes of a block from AT (bit 0 of a byte) replaced by the
// converter's pulses of WITH, which may be of another length.
Signal BYTES_REWRITTEN(const Signal& IN, BitPlace AT, std::size_t COUNT,
                       const std::vector<std::uint8_t>& WITH);

// The first sample after bit AT's pulse.
std::size_t BIT_END(const Signal& IN, BitPlace AT);

// The tape files the scanner finds in IN.
std::vector<TapeFile> SCANNED_FILES(const Signal& IN);
