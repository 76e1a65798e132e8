// Checks on what a run of the program leaves behind: its standard error, the
// WAV file. Shared by the tests that feed it damaged files and failing devices.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/tape_decoder.h"

inline constexpr std::size_t WAV_HEADER_BYTES = 44;
inline constexpr std::size_t RIFF_SIZE_AT = 4;
inline constexpr std::size_t DATA_SIZE_AT = 40;

inline std::uint32_t LE32(std::span<const unsigned char> B, std::size_t AT) {
  return std::uint32_t{B[AT]} | std::uint32_t{B[AT + 1]} << 8 | std::uint32_t{B[AT + 2]} << 16 |
         std::uint32_t{B[AT + 3]} << 24;
}

// A sanitizer writes its findings to standard error, whatever the status.
inline ::testing::AssertionResult NO_SANITIZER_REPORT(const std::string& ERR) {
  if (ERR.find("Sanitizer") == std::string::npos && ERR.find("runtime error:") == std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "sanitizer report on standard error:\n" << ERR;
}

// The runtime-error stop: "Runtime error N at $XXXXXXXX", the same location
// again, at most nine caller lines, then an empty line; all ending in CR LF.
inline ::testing::AssertionResult IS_STOP_REPORT(const std::string& ERR, int N) {
  static const std::regex FORM(
      R"(Runtime error (\d+) at \$([0-9A-F]{8})\r\n  \$\2\r\n(  \$[0-9A-F]{8}\r\n){0,9}\r\n)");
  std::smatch m;
  if (std::regex_match(ERR, m, FORM) && m[1] == std::to_string(N))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not a report of runtime error " << N << ":\n" << ERR;
}

// A WAV header whose size fields were never completed: the RIFF, WAVE and
// data tags in place, both sizes still zero.
inline bool HAS_UNCOMPLETED_HEADER(std::span<const unsigned char> WAV) {
  auto tag = [&](std::size_t AT, std::string_view T) {
    return std::equal(T.begin(), T.end(), WAV.begin() + static_cast<std::ptrdiff_t>(AT));
  };
  return WAV.size() >= WAV_HEADER_BYTES && tag(0, "RIFF") && tag(8, "WAVE") && tag(36, "data") &&
         LE32(WAV, RIFF_SIZE_AT) == 0 && LE32(WAV, DATA_SIZE_AT) == 0;
}

// What a run that stopped before its first sample leaves: the header alone.
inline ::testing::AssertionResult IS_BARE_HEADER(const std::vector<unsigned char>& WAV) {
  if (WAV.size() == WAV_HEADER_BYTES && HAS_UNCOMPLETED_HEADER(WAV))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "not a bare 44-byte header with zero sizes: " << WAV.size() << " bytes";
}

// A completed recording: both size fields agree with the file's length.
inline ::testing::AssertionResult SIZES_MATCH_LENGTH(const std::vector<unsigned char>& WAV) {
  if (WAV.size() < WAV_HEADER_BYTES)
    return ::testing::AssertionFailure() << "only " << WAV.size() << " bytes";
  std::uint32_t data = LE32(WAV, DATA_SIZE_AT);
  std::uint32_t riff = LE32(WAV, RIFF_SIZE_AT);
  if (data == WAV.size() - WAV_HEADER_BYTES && riff == WAV.size() - 8)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << WAV.size() << " bytes, data size " << data << ", RIFF size " << riff;
}

// The recording holds exactly one tape file with these fields and data, every
// CRC right, ceil(size / 256) sectors (none for no data).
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
  if (f.SECTORS.size() != (DATA.size() + 255) / 256)
    return fail() << f.SECTORS.size() << " sectors";
  for (const DecodedSector& s : f.SECTORS)
    if (!s.CRC_OK) return fail() << "CRC of sector " << int{s.NUMBER} << " wrong";
  if (!std::ranges::equal(f.DATA, DATA)) return fail() << "data differs";
  return ::testing::AssertionSuccess();
}
