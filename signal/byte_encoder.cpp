/*
 * Turns data into pulses; the byte, word and string writers all end in WRITE_BIT, so the shared
 * CCRC follows every bit until a caller resets it.
 */
#include "signal/byte_encoder.h"

#include "base/run_state.h"
#include "signal/wav_stream.h"

void WRITE_BIT(std::uint8_t BT) {
  if ((BT & 1) != 0) {
    WRITE_SAMPLES(BT1);
    CCRC = CRCCALC(1, CCRC);
  } else {
    WRITE_SAMPLES(BT0);
    CCRC = CRCCALC(0, CCRC);
  }
}

void WRITE_BYTE(std::uint8_t B) {
  for (int i = 0; i < 8; ++i) {
    // WRITE_BIT looks at bit 0 only: $6A goes out as 0,1,0,1,0,1,1,0.
    WRITE_BIT(B);
    B = static_cast<std::uint8_t>(B >> 1);
  }
}

void WRITE_WORD(std::uint16_t W) {
  WRITE_BYTE(static_cast<std::uint8_t>(W & 0xFF));
  WRITE_BYTE(static_cast<std::uint8_t>(W >> 8));
}

void WRITE_STRING(std::string_view S) {
  for (char c : S)
    WRITE_BYTE(static_cast<std::uint8_t>(c));
}
