// The tape CRC: one bit at a time into the register, bit 0 of each byte first.
#include <gtest/gtest.h>

#include <random>

#include "format/crc.h"

namespace {

// CRC-16/XMODEM the usual way, most significant bit of each byte first.
std::uint16_t xmodem(const std::vector<std::uint8_t>& bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ (b << 8));
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::uint8_t bit_reversed(std::uint8_t b) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    r = static_cast<std::uint8_t>(r | ((b >> i) & 1) << (7 - i));
  return r;
}

TEST(Crc, KnownValues) {
  EXPECT_EQ(BYTES_CRC(std::vector<std::uint8_t>{0x6A}), 0x3A33);
  std::string digits = "123456789";
  EXPECT_EQ(BYTES_CRC(std::vector<std::uint8_t>(digits.begin(), digits.end())), 0x9184);
}

TEST(Crc, SingleStepsFollowThePolynomial) {
  // An incoming bit equal to bit 15 only shifts; a differing one also adds $1021.
  EXPECT_EQ(CRCCALC(0, 0x0000), 0x0000);
  EXPECT_EQ(CRCCALC(1, 0x0000), 0x1021);
  EXPECT_EQ(CRCCALC(1, 0x8000), 0x0000);
  EXPECT_EQ(CRCCALC(0, 0x8001), 0x1023);
  EXPECT_EQ(CRCCALC(7, 0x0000), 0x1021);  // any non-zero value is a 1 bit
}

TEST(Crc, EqualsXmodemOverBitReversedBytes) {
  std::mt19937 random(1234);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> bytes(random() % 300);
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> reversed;
    for (auto b : bytes)
      reversed.push_back(bit_reversed(b));
    ASSERT_EQ(BYTES_CRC(bytes), xmodem(reversed)) << "round " << round;
  }
}

}  // namespace
