// The converter's samples as runs of one level, and what a CAS file must be
// for the converter to make a whole tape of it. Nothing here needs more than
// the format and plain memory, so the page's WebAssembly build cuts the
// samples its own converter build writes with the very code the player uses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// The most runs the converter makes of CAS (which passes cas_refusal).
std::size_t runs_bound(std::span<const std::uint8_t> cas);

// Cuts the converter's samples, handed over in pieces as they come, into
// runs appended to RUNS: a run goes on across pieces, and the first joins a
// silence RUNS ends with. With FEED, each batch of runs appended is
// published on it, all but the last (which may still grow); RUNS must then
// have room for every run ahead (runs_bound), as they must never move.
class RunCutter {
 public:
  explicit RunCutter(std::vector<Run>& runs, RunFeed* feed = nullptr);
  void cut(std::span<const std::uint8_t> samples);
  // Appends the last run; returns how many samples were cut in all.
  std::uint64_t finish();

 private:
  void push();
  void flush();

  std::vector<Run>& runs_;
  RunFeed* feed_;
  std::uint64_t total_ = 0;
  std::uint8_t current_;  // the level of the run under way, as a sample
  std::uint32_t length_ = 0;
  bool first_ = true;
  // Runs are gathered here and appended a batch at a time.
  std::array<Run, 4096> batch_;
  std::size_t batched_ = 0;
};

}  // namespace render
