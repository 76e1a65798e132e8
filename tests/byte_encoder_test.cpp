// Bits, bytes, words and texts as pulses, and the CRC kept over them.
#include <gtest/gtest.h>

#include "base/run_state.h"
#include "signal/byte_encoder.h"
#include "signal/wav_stream.h"
#include "tests/support/stream_fixture.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

using Samples = std::vector<unsigned char>;

// Builds the expected samples straight from BT0 and BT1, without the encoder, so a test can
// compare the two.
Samples pulses_of_byte(std::uint8_t b) {
  Samples s;
  // Runs all eight rounds even once b has shifted down to zero, as high zero bits need their
  // pulses too.
  for (int i = 0; i < 8; ++i, b = static_cast<std::uint8_t>(b >> 1)) {
    if ((b & 1) != 0) {
      s.insert(s.end(), BT1.begin(), BT1.end());
    } else {
      s.insert(s.end(), BT0.begin(), BT0.end());
    }
  }
  return s;
}

using ByteEncoder = StreamTest;

TEST_F(ByteEncoder, ByteIsEightPulsesLeastSignificantBitFirst) {
  EXPECT_EQ(console_of([] { WRITE_BYTE(0x01); }), "");
  Samples expected(BT1.begin(), BT1.end());
  for (int i = 0; i < 7; ++i)
    expected.insert(expected.end(), BT0.begin(), BT0.end());
  EXPECT_EQ(samples(), expected);
  // One 1 bit of 16 samples and seven 0 bits of 22: 16 + 154.
  EXPECT_EQ(WRTCNT, 170);
}

TEST_F(ByteEncoder, SamplesPerByteDependOnItsOneBits) {
  for (int b : {0x00, 0xFF, 0x6A})
    WRITE_BYTE(static_cast<std::uint8_t>(b));
  // The count runs on over the three calls; 0x6A has four 1 bits, each 6 samples shorter than a 0.
  EXPECT_EQ(WRTCNT, 176 + 128 + (176 - 6 * 4));
}

TEST_F(ByteEncoder, WordIsLowByteFirstAndStringHasNoFrame) {
  WRITE_WORD(0x1234);
  WRITE_STRING("");
  WRITE_STRING("AB");
  Samples expected = pulses_of_byte(0x34);
  for (std::uint8_t b : {std::uint8_t{0x12}, std::uint8_t{'A'}, std::uint8_t{'B'}}) {
    Samples more = pulses_of_byte(b);
    expected.insert(expected.end(), more.begin(), more.end());
  }
  EXPECT_EQ(samples(), expected);
}

TEST_F(ByteEncoder, EveryBitWrittenFeedsTheCrc) {
  WRITE_BYTE(0x6A);
  EXPECT_EQ(CCRC, 0x3A33);
  // The register carries over between calls, so each check starts it from zero.
  CCRC = 0;
  WRITE_STRING("123456789");
  EXPECT_EQ(CCRC, 0x9184);
  CCRC = 0;
  WRITE_BIT(0xFE);  // only the lowest bit counts
  // A 1 bit would have left 0x1021 here.
  EXPECT_EQ(CCRC, 0);
}

}  // namespace
