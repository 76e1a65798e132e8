/*
 * Lays out the 44-byte WAV header and appends silence and lead pulses to the output. The writers
 * go through WRITE_SAMPLES, so OUTFILE and WRTCNT stay in step. They bypass WRITE_BIT and so leave
 * CCRC alone.
 */
#include "signal/wav_stream.h"

#include <string>

#include "base/run_state.h"
#include "base/runtime_error.h"

namespace {

constexpr void PUT_TEXT(std::array<std::uint8_t, WAV_HEADER_SIZE>& H, std::size_t AT,
                        const char (&S)[5]) {
  for (std::size_t i = 0; i < 4; ++i)
    H[AT + i] = static_cast<std::uint8_t>(S[i]);
}

// Lowest byte first, as RIFF wants it: 44100 is 0xAC44 and is stored as 44 AC 00 00.
constexpr void PUT_NUMBER(std::array<std::uint8_t, WAV_HEADER_SIZE>& H, std::size_t AT,
                          std::uint32_t VALUE, std::size_t BYTES) {
  for (std::size_t i = 0; i < BYTES; ++i)
    H[AT + i] = static_cast<std::uint8_t>(VALUE >> (8 * i));
}

constexpr std::array<std::uint8_t, WAV_HEADER_SIZE> MAKE_WAVHEADER() {
  std::array<std::uint8_t, WAV_HEADER_SIZE> h{};
  PUT_TEXT(h, 0, "RIFF");
  PUT_NUMBER(h, RIFF_SIZE_OFFSET, 0, 4);
  PUT_TEXT(h, 8, "WAVE");
  PUT_TEXT(h, 12, "fmt ");
  PUT_NUMBER(h, 16, 16, 4);           // format chunk length
  PUT_NUMBER(h, 20, 1, 2);            // PCM
  PUT_NUMBER(h, 22, 1, 2);            // channels
  PUT_NUMBER(h, 24, SAMPLE_RATE, 4);  // samples per second
  // One channel of one byte per sample, so the byte rate equals the sample rate.
  PUT_NUMBER(h, 28, SAMPLE_RATE, 4);  // bytes per second
  PUT_NUMBER(h, 32, 1, 2);            // bytes per sample frame
  PUT_NUMBER(h, 34, 8, 2);            // bits per sample
  PUT_TEXT(h, 36, "data");
  PUT_NUMBER(h, DATA_SIZE_OFFSET, 0, 4);
  return h;
}

constexpr auto SILENCE_TABLE = [] {
  std::array<std::uint8_t, SILENCE_HALF> bf{};
  bf.fill(SILENCE);
  return bf;
}();

}  // namespace

const std::array<std::uint8_t, WAV_HEADER_SIZE> WAVHEADER = MAKE_WAVHEADER();

void WRITE_TVC_SILENCE() {
  // Only the silence checks PERR here; the pulse writers below write regardless.
  if (PERR != 0) return;
  PRINT_LINE("- writing 1 sec silence");
  WRITE_SAMPLES(SILENCE_TABLE);
  WRITE_SAMPLES(SILENCE_TABLE);
}

void WRITE_PRE(std::int16_t DB) {
  PRINT_LINE("- writing out " + std::to_string(DB) + " intro/after pulses");
  // A DB of zero or less writes no pulses, though the line above is still printed.
  for (std::int16_t i = 0; i < DB; ++i)
    WRITE_SAMPLES(PRE);
}

void WRITE_TVC_HEADPRE() {
  WRITE_PRE(HEAD_PRE_PULSES);
}
void WRITE_TVC_DATAPRE() {
  WRITE_PRE(DATA_PRE_PULSES);
}
void WRITE_TVC_AFTER() {
  WRITE_PRE(AFTER_PULSES);
}
void WRITE_TVC_SYNCRONE() {
  WRITE_SAMPLES(SYN);
}
