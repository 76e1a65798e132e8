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

namespace tapescan::test {

// A WAV header whose size fields were never completed: the RIFF, WAVE and
// data tags in place, both sizes still zero.
inline bool has_uncompleted_header(std::span<const unsigned char> wav) {
  auto tag = [&](std::size_t at, std::string_view t) {
    return std::equal(t.begin(), t.end(), wav.begin() + static_cast<std::ptrdiff_t>(at));
  };
  return wav.size() >= WAV_HEADER_SIZE && tag(0, "RIFF") && tag(8, "WAVE") && tag(36, "data") &&
         l_e32(wav, RIFF_SIZE_OFFSET) == 0 && l_e32(wav, DATA_SIZE_OFFSET) == 0;
}

// What a run that stopped before its first sample leaves: the header alone.
inline ::testing::AssertionResult is_bare_header(const std::vector<unsigned char>& wav) {
  if (wav.size() == WAV_HEADER_SIZE && has_uncompleted_header(wav))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "not a bare header with zero sizes: " << wav.size() << " bytes";
}

// A completed recording: both size fields agree with the file's length.
inline ::testing::AssertionResult sizes_match_length(const std::vector<unsigned char>& wav) {
  if (wav.size() < WAV_HEADER_SIZE)
    return ::testing::AssertionFailure() << "only " << wav.size() << " bytes";
  std::uint32_t data = l_e32(wav, DATA_SIZE_OFFSET);
  std::uint32_t riff = l_e32(wav, RIFF_SIZE_OFFSET);
  if (data == wav.size() - WAV_HEADER_SIZE && riff == data + RIFF_SIZE_EXTRA)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << wav.size() << " bytes, data size " << data << ", RIFF size " << riff;
}

// The recording holds exactly one tape file with these fields and data, every
// CRC right, SECTORS_FOR(size) sectors (none for no data).
inline ::testing::AssertionResult decodes_to(const std::vector<unsigned char>& wav,
                                             const std::string& name, std::uint8_t type,
                                             std::span<const std::uint8_t> data) {
  DecodedFile f = decode_tvc_file(wav);
  auto fail = [&] { return ::testing::AssertionFailure() << "decoded recording: "; };
  if (!f.error.empty()) return fail() << f.error;
  if (f.name != name) return fail() << "name \"" << f.name << "\", not \"" << name << "\"";
  if (f.type != type || f.length != data.size())
    return fail() << "type " << int{f.type} << " length " << f.length << ", not " << int{type}
                  << " " << data.size();
  if (!f.head_crc_ok) return fail() << "head block CRC wrong";
  if (f.sectors.size() != SECTORS_FOR(static_cast<std::uint32_t>(data.size())))
    return fail() << f.sectors.size() << " sectors";
  for (const DecodedSector& s : f.sectors)
    if (!s.crc_ok) return fail() << "CRC of sector " << int{s.number} << " wrong";
  if (!std::ranges::equal(f.data, data)) return fail() << "data differs";
  return ::testing::AssertionSuccess();
}

}  // namespace tapescan::test
