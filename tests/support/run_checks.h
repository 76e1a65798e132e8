// Checks on the WAV file a run of the converter leaves behind, with the
// header's layout taken from the converter's own definition. Shared by the
// tests that feed it damaged files and failing devices.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signal/wav_stream.h"
#include "tests/support/bytes.h"
#include "tests/support/tape_decoder.h"

// A WAV header whose size fields were never completed: the RIFF, WAVE and
// data tags in place, both sizes still zero.
inline bool HAS_UNCOMPLETED_HEADER(std::span<const unsigned char> WAV) {
  auto tag = [&](std::size_t AT, std::string_view T) {
    return std::equal(T.begin(), T.end(), WAV.begin() + static_cast<std::ptrdiff_t>(AT));
  };
  return WAV.size() >= WAV_HEADER_SIZE && tag(0, "RIFF") && tag(8, "WAVE") && tag(36, "data") &&
         LE32(WAV, RIFF_SIZE_OFFSET) == 0 && LE32(WAV, DATA_SIZE_OFFSET) == 0;
}

// What a run that stopped before its first sample leaves: the header alone.
inline ::testing::AssertionResult IS_BARE_HEADER(const std::vector<unsigned char>& WAV) {
  if (WAV.size() == WAV_HEADER_SIZE && HAS_UNCOMPLETED_HEADER(WAV))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "not a bare header with zero sizes: " << WAV.size() << " bytes";
}

// A completed recording: both size fields agree with the file's length.
inline ::testing::AssertionResult SIZES_MATCH_LENGTH(const std::vector<unsigned char>& WAV) {
  if (WAV.size() < WAV_HEADER_SIZE)
    return ::testing::AssertionFailure() << "only " << WAV.size() << " bytes";
  std::uint32_t data = LE32(WAV, DATA_SIZE_OFFSET);
  std::uint32_t riff = LE32(WAV, RIFF_SIZE_OFFSET);
  if (data == WAV.size() - WAV_HEADER_SIZE && riff == data + RIFF_SIZE_EXTRA)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << WAV.size() << " bytes, data size " << data << ", RIFF size " << riff;
}

// The recording holds exactly one tape file with these fields and data, every
// CRC right, SECTORS_FOR(size) sectors (none for no data).
inline ::testing::AssertionResult DECODES_TO(const std::vector<unsigned char>& WAV,
                                             const std::string& NAME, std::uint8_t TYPE,
                                             std::span<const std::uint8_t> DATA) {
  DecodedFile f = DECODE_TVC_FILE(WAV);
  auto fail = [&] { return ::testing::AssertionFailure() << "decoded recording: "; };
  if (!f.ERROR.empty()) return fail() << f.ERROR;
  if (f.NAME != NAME) return fail() << "name \"" << f.NAME << "\", not \"" << NAME << "\"";
  if (f.TYPE != TYPE || f.LENGTH != DATA.size())
    return fail() << "type " << int{f.TYPE} << " length " << f.LENGTH << ", not " << int{TYPE}
                  << " " << DATA.size();
  if (!f.HEAD_CRC_OK) return fail() << "head block CRC wrong";
  if (f.SECTORS.size() != SECTORS_FOR(static_cast<std::uint32_t>(DATA.size())))
    return fail() << f.SECTORS.size() << " sectors";
  for (const DecodedSector& s : f.SECTORS)
    if (!s.CRC_OK) return fail() << "CRC of sector " << int{s.NUMBER} << " wrong";
  if (!std::ranges::equal(f.DATA, DATA)) return fail() << "data differs";
  return ::testing::AssertionSuccess();
}
