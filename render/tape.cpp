#include "render/tape.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "format/tape_layout.h"

namespace render {

namespace {

void add_silence(Tape& tape, std::uint64_t samples) {
  while (samples > 0) {
    auto piece = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(samples, std::numeric_limits<std::uint32_t>::max()));
    if (!tape.runs.empty() && tape.runs.back().level == Level::kSilent &&
        tape.runs.back().samples <= std::numeric_limits<std::uint32_t>::max() - piece) {
      tape.runs.back().samples += piece;
    } else {
      tape.runs.push_back({Level::kSilent, piece});
    }
    tape.samples += piece;
    samples -= piece;
  }
}

// Where each data sector starts, counted in bit pulses after the data
// block's sync: the block head, then every sector's frame and data.
std::vector<std::uint64_t> sector_starts(std::uint32_t data_bytes) {
  std::vector<std::uint64_t> starts;
  std::uint64_t bytes = BLOCK_HEAD;
  for (std::uint32_t n = 1; n <= SECTORS_FOR(data_bytes); ++n) {
    starts.push_back(8 * bytes);
    bytes += SECTOR_FRAME + SECTOR_DATA_BYTES(data_bytes, n);
  }
  return starts;
}

// The file's parts, read off its runs: a block starts after a silence, its
// bytes at the sync pulse, each sector after the bits of what comes before.
void add_file(Tape& tape, const TapeFile& file, std::size_t index) {
  std::vector<std::uint64_t> sectors = sector_starts(file.data_bytes);
  auto sector_count = static_cast<unsigned>(sectors.size());
  enum class State { kSilence, kLeadIn, kBits } state = State::kSilence;
  int block = -1;
  std::uint64_t bits = 0;
  std::size_t next_sector = 0;
  std::uint64_t at = tape.samples;
  auto part = [&](PartKind kind, unsigned sector = 0) {
    tape.parts.push_back({kind, index, sector, sector == 0 ? 0 : sector_count, at});
  };
  if (file.runs.empty() || file.runs.front().level == Level::kSilent) part(PartKind::kSilence);
  for (const Run& run : file.runs) {
    if (run.level == Level::kSilent) {
      if (state != State::kSilence) part(PartKind::kSilence);
      state = State::kSilence;
    } else {
      if (state == State::kSilence) {
        ++block;
        part(block == 0 ? PartKind::kHeadLeadIn : PartKind::kDataLeadIn);
        state = State::kLeadIn;
      }
      if (run.level == Level::kHigh) {
        if (state == State::kLeadIn && run.samples == SYN_HALF) {
          part(block == 0 ? PartKind::kHeadBlock : PartKind::kDataHead);
          state = State::kBits;
          bits = 0;
        } else if (state == State::kBits && run.samples != PRE_HALF) {
          if (block == 1 && next_sector < sectors.size() && bits == sectors[next_sector]) {
            ++next_sector;
            part(PartKind::kSector, static_cast<unsigned>(next_sector));
          }
          ++bits;
        }
      }
    }
    at += run.samples;
  }
  for (const Run& run : file.runs) {
    if (!tape.runs.empty() && tape.runs.back().level == run.level &&
        run.level == Level::kSilent) {
      add_silence(tape, run.samples);
      continue;
    }
    tape.runs.push_back(run);
    tape.samples += run.samples;
  }
}

}  // namespace

std::uint64_t converter_samples(double seconds) {
  return static_cast<std::uint64_t>(std::llround(seconds * SAMPLE_RATE));
}

Tape assemble_tape(std::span<const TapeFile> files, std::uint64_t lead, std::uint64_t gap) {
  Tape tape;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::uint64_t silence = i == 0 ? lead : gap;
    if (silence > 0) {
      tape.parts.push_back({PartKind::kSilence, i, 0, 0, tape.samples});
      add_silence(tape, silence);
    }
    add_file(tape, files[i], i);
  }
  // A part that starts where the next one does (a file's first silence
  // right after the gap) says nothing of its own.
  std::vector<Part> kept;
  for (const Part& p : tape.parts) {
    if (!kept.empty() && kept.back().start == p.start) kept.pop_back();
    if (!kept.empty() && kept.back().kind == PartKind::kSilence && p.kind == PartKind::kSilence) {
      continue;
    }
    kept.push_back(p);
  }
  tape.parts = std::move(kept);
  return tape;
}

std::size_t part_at(const Tape& tape, std::uint64_t at) {
  auto after = std::upper_bound(tape.parts.begin(), tape.parts.end(), at,
                                [](std::uint64_t t, const Part& p) { return t < p.start; });
  return after == tape.parts.begin() ? 0 : static_cast<std::size_t>(after - tape.parts.begin()) - 1;
}

std::string part_text(const Part& part) {
  switch (part.kind) {
    case PartKind::kSilence:
      return "silence";
    case PartKind::kHeadLeadIn:
      return "head block lead-in";
    case PartKind::kHeadBlock:
      return "head block";
    case PartKind::kDataLeadIn:
      return "data block lead-in";
    case PartKind::kDataHead:
      return "data block head";
    case PartKind::kSector:
      return "sector " + std::to_string(part.sector) + " of " + std::to_string(part.sectors);
  }
  return {};
}

}  // namespace render
