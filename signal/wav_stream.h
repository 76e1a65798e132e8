// The WAV container and the tape's pulse shapes: 8-bit unsigned mono PCM at
// 44,100 samples per second, every pulse one square-wave period, high half
// first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/file_io.h"
#include "base/run_state.h"
#include "base/runtime_error.h"
#include "format/tape_layout.h"

// Sample levels.
inline constexpr std::uint8_t SILENCE = 128;
inline constexpr std::uint8_t POS_PEAK = 248;
inline constexpr std::uint8_t NEG_PEAK = 8;

// One period of HALF samples at POS_PEAK followed by HALF at NEG_PEAK.
template <std::size_t HALF>
constexpr std::array<std::uint8_t, 2 * HALF> PULSE_TABLE() {
  std::array<std::uint8_t, 2 * HALF> table{};
  for (std::size_t i = 0; i < table.size(); ++i)
    table[i] = i < HALF ? POS_PEAK : NEG_PEAK;
  return table;
}

inline constexpr auto BT1 = PULSE_TABLE<BT1_HALF>();
inline constexpr auto BT0 = PULSE_TABLE<BT0_HALF>();
inline constexpr auto PRE = PULSE_TABLE<PRE_HALF>();
inline constexpr auto SYN = PULSE_TABLE<SYN_HALF>();

// The header's fields; offsets 4 and 40 are completed at the end of a run.
inline constexpr std::size_t WAV_HEADER_SIZE = 44;
inline constexpr std::size_t RIFF_SIZE_OFFSET = 4;
inline constexpr std::size_t DATA_SIZE_OFFSET = 40;
inline constexpr std::uint32_t RIFF_SIZE_EXTRA = 36;  // RIFF size = data size + 36
extern const std::array<std::uint8_t, WAV_HEADER_SIZE> WAVHEADER;

// Adds N to WRTCNT, testing for overflow (error 215).
inline void ADD_TO_WRTCNT(std::int32_t N) {
  if (__builtin_add_overflow(WRTCNT, N, &WRTCNT)) RUNTIME_ERROR(ERR_OVERFLOW);
}

// Appends a table of samples to OUTFILE and counts them in WRTCNT; a count
// that overflows ends the run with error 215. Inline, with FILE_APPEND: it
// runs once for every pulse.
inline void WRITE_SAMPLES(std::span<const std::uint8_t> TABLE) {
  FILE_APPEND(OUTFILE, TABLE);
  ADD_TO_WRTCNT(static_cast<std::int32_t>(TABLE.size()));
}

// 22,052 samples of silence and its line; nothing at all while PERR is set.
void WRITE_TVC_SILENCE();
// Its line, then DB PRE pulses.
void WRITE_PRE(std::int16_t DB);
void WRITE_TVC_HEADPRE();
void WRITE_TVC_DATAPRE();
void WRITE_TVC_AFTER();
// One SYN pulse.
void WRITE_TVC_SYNCRONE();
