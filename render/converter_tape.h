// The tape's pulses as the converter itself makes them. Its own code runs in
// memory, with a fresh run state for every file: the CAS bytes are handed to
// it as a file, its samples land in another, and they are cut into runs of
// one level, an edge wherever the level changes. Nothing here encodes a bit
// a second time, so whatever the player renders has the converter's timing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace render {

// The three levels the converter writes, as signs.
enum class Level : std::int8_t { kLow = -1, kSilent = 0, kHigh = 1 };

// Samples of one level at the converter's rate (SAMPLE_RATE).
struct Run {
  Level level = Level::kSilent;
  std::uint32_t samples = 0;
};

// Why the converter would not turn CAS into a whole tape (a wrong
// identification byte, a header that announces more data than the file
// holds, or more than fits on tape), or nothing when it would.
std::optional<std::string> cas_refusal(std::span<const std::uint8_t> cas);

// The data bytes a CAS file's header announces; of a file cas_refusal passes.
std::uint32_t cas_data_size(std::span<const std::uint8_t> cas);

// The converter's samples for CAS under TAPE_NAME, as runs. CAS must pass
// cas_refusal: the converter ends the process on anything it cannot write.
// Its log goes nowhere; standard output is left as it was.
std::vector<Run> converter_runs(std::span<const std::uint8_t> cas, std::string_view tape_name);

}  // namespace render
