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

class RunFeed;

// The three levels the converter writes, as signs.
enum class Level : std::int8_t { kLow = -1, kSilent = 0, kHigh = 1 };

// Samples of one level at the converter's rate (SAMPLE_RATE), in four bytes:
// the largest file is a million runs.
class Run {
 public:
  static constexpr std::uint32_t kMaxSamples = (1u << 30) - 1;  // 6 hours

  constexpr Run() = default;
  constexpr Run(Level level, std::uint32_t samples)
      : bits_(samples << 2 | static_cast<std::uint32_t>(static_cast<int>(level) + 1)) {}
  constexpr Level level() const { return static_cast<Level>(static_cast<int>(bits_ & 3) - 1); }
  constexpr std::uint32_t samples() const { return bits_ >> 2; }
  // Whether N more samples fit, and adding them.
  constexpr bool has_room(std::uint32_t n) const { return samples() <= kMaxSamples - n; }
  constexpr void lengthen(std::uint32_t n) { bits_ += n << 2; }

 private:
  std::uint32_t bits_ = 1;  // silent, empty
};

// Why the converter would not turn CAS into a whole tape (a wrong
// identification byte, a header that announces more data than the file
// holds, or more than fits on tape), or nothing when it would.
std::optional<std::string> cas_refusal(std::span<const std::uint8_t> cas);

// The data bytes a CAS file's header announces; of a file cas_refusal passes.
std::uint32_t cas_data_size(std::span<const std::uint8_t> cas);

// The converter's samples for CAS under TAPE_NAME, as runs appended to RUNS
// (a silence it starts with joins one that RUNS ends with); returns how many
// samples they hold. CAS must pass cas_refusal: the converter ends the
// process on anything it cannot write. Its log goes nowhere; standard
// output is left as it was. The samples pass through a pipe and are cut
// into runs on a thread of their own as they come, so that only the runs
// are ever held.
// With FEED, each batch of runs appended is published on it as it comes,
// all but the last (which may still grow); RUNS must then have room for
// runs_bound(CAS) more, as they must never move while they are read.
std::uint64_t append_converter_runs(std::span<const std::uint8_t> cas, std::string_view tape_name,
                                    std::vector<Run>& runs, RunFeed* feed = nullptr);

// The most runs the converter makes of CAS (which passes cas_refusal).
std::size_t runs_bound(std::span<const std::uint8_t> cas);

}  // namespace render
