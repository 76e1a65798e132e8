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

namespace tapescan::test {

// The converter's recording of a CAS file with DATA (type 1) under the tape
// name NAME.
Signal tape_recording(const std::string& name, const std::vector<std::uint8_t>& data);

// Where a bit lies: block BLOCK of the recording (0 the first head block, 1
// its data block, 2 the next file's head block, ...), byte BYTE of it counted
// from the $00 before the sync byte, bit BIT of that byte (0 first on tape).
struct BitPlace {
  std::size_t block = 1;
  std::size_t byte = 0;
  unsigned bit = 0;
};

// The byte of a data block that holds data byte INDEX of sector NUMBER.
std::size_t sector_byte(unsigned number, std::size_t index);

// A pulse made LENGTH samples long, its halves equal (an odd sample to the
// second): 20 reads as a 0 bit with little margin, 18 as a 1 bit with
// little margin, 22 and 16 as a sound 0 and 1.
struct PulseChange {
  BitPlace at;
  std::size_t length = 0;
};
Signal reshaped(const Signal& in, const std::vector<PulseChange>& changes);

// Each of the COUNT bits from AT on read wrongly: a sound pulse of the other
// bit value, or (WEAK) one just across the 1/0 threshold.
Signal bits_flipped(const Signal& in, BitPlace at, std::size_t count = 1, bool weak = false);

// The bytes from AT on (bit 0 of each) made NOW where they were WAS: each
// bit that differs read the other way, by a sound pulse.
Signal bytes_rewritten(const Signal& in, BitPlace at, const std::vector<std::uint8_t>& was,
                       const std::vector<std::uint8_t>& now);

// SAMPLES samples held at LEVEL, from the first sample of bit AT on.
Signal clicked(const Signal& in, BitPlace at, std::size_t samples, float level = 0.9f);

// SAMPLES samples of loud white noise from a fixed seed, from the first
// sample of bit AT on.
Signal noise_burst(const Signal& in, BitPlace at, std::size_t samples, unsigned seed = 1);

// A pulse simply missing: the second half of a 1 bit's pulse cut out
// cleanly, of the first 1 bit from AT on that another 1 bit follows. Its
// first half runs on into the next pulse's, one bit fewer is read, and no
// period the decoder measures is longer than a bit's may be.
Signal half_cut(const Signal& in, BitPlace at);

// Bit AT's pulse played twice: one bit more, sound like every other, so
// that all after it is read one bit late and no glitch shows it.
Signal pulse_repeated(const Signal& in, BitPlace at);

// The COUNT bytes of a block from AT (bit 0 of a byte) replaced by the
// converter's pulses of WITH, which may be of another length.
Signal bytes_rewritten(const Signal& in, BitPlace at, std::size_t count,
                       const std::vector<std::uint8_t>& with);

// The first sample after bit AT's pulse.
std::size_t bit_end(const Signal& in, BitPlace at);

// The tape files the scanner finds in IN.
std::vector<TapeFile> scanned_files(const Signal& in);

}  // namespace tapescan::test
