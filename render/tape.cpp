#include "render/tape.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "format/tape_layout.h"

namespace render {

namespace {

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

void add_stretch(Tape& tape, const Stretch& part) {
  // A part that starts where the one before does says nothing of its own,
  // nor does a silence after a silence.
  if (!tape.stretches.empty() && tape.stretches.back().start == part.start)
    tape.stretches.pop_back();
  if (!tape.stretches.empty() && tape.stretches.back().kind == StretchKind::kSilence &&
      part.kind == StretchKind::kSilence) {
    return;
  }
  tape.stretches.push_back(part);
}

// The file's stretches, read off its runs from FIRST on, which start at AT: a
// block starts after a silence, its bytes at the sync pulse, each sector
// after the bits of what comes before it.
void map_file(Tape& tape, std::size_t first, std::uint64_t at) {
  const std::size_t index = tape.files.size() - 1;
  std::vector<std::uint64_t> sectors = sector_starts(tape.files.back().data_bytes);
  auto sector_count = static_cast<unsigned>(sectors.size());
  enum class State { kSilence, kLeadIn, kBits } state = State::kSilence;
  int block = -1;
  std::uint64_t bits = 0;
  std::size_t next_sector = 0;
  auto part = [&](StretchKind kind, unsigned sector = 0) {
    add_stretch(tape, {kind, index, sector, sector == 0 ? 0 : sector_count, at});
  };
  part(StretchKind::kSilence);
  for (std::size_t i = first; i < tape.runs.size(); ++i) {
    const Run& run = tape.runs[i];
    if (run.level() == Level::kSilent) {
      if (state != State::kSilence) part(StretchKind::kSilence);
      state = State::kSilence;
    } else {
      if (state == State::kSilence) {
        ++block;
        part(block == 0 ? StretchKind::kHeadLeadIn : StretchKind::kDataLeadIn);
        state = State::kLeadIn;
      }
      if (run.level() == Level::kHigh) {
        if (state == State::kLeadIn && run.samples() == SYN_HALF) {
          part(block == 0 ? StretchKind::kHeadBlock : StretchKind::kDataHead);
          state = State::kBits;
          bits = 0;
        } else if (state == State::kBits && run.samples() != PRE_HALF) {
          if (block == 1 && next_sector < sectors.size() && bits == sectors[next_sector]) {
            ++next_sector;
            part(StretchKind::kSector, static_cast<unsigned>(next_sector));
          }
          ++bits;
        }
      }
    }
    at += run.samples();
  }
}

}  // namespace

void add_silence(Tape& tape, std::uint64_t samples) {
  if (samples == 0) return;
  add_stretch(tape, {StretchKind::kSilence, tape.files.size(), 0, 0, tape.samples});
  tape.samples += samples;
  while (samples > 0) {
    auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(samples, Run::kMaxSamples));
    if (!tape.runs.empty() && tape.runs.back().level() == Level::kSilent &&
        tape.runs.back().has_room(piece)) {
      tape.runs.back().lengthen(piece);
    } else {
      tape.runs.push_back({Level::kSilent, piece});
    }
    samples -= piece;
  }
}

void add_file_runs(Tape& tape, std::span<const std::uint8_t> cas, const std::string& name,
                   const std::function<std::uint64_t(std::vector<Run>&)>& append) {
  tape.files.push_back({name, cas_data_size(cas)});
  std::size_t first = tape.runs.size();
  std::uint64_t start = tape.samples;
  // The file's first silence may have joined the silence before it: its
  // own runs then start that much later, and that silence's part stands
  // for both.
  std::uint32_t before = first > 0 ? tape.runs[first - 1].samples() : 0;
  tape.samples += append(tape.runs);
  std::uint64_t joined = first > 0 ? tape.runs[first - 1].samples() - before : 0;
  map_file(tape, first, start + joined);
}

void add_converted_file(Tape& tape, std::span<const std::uint8_t> cas, const std::string& name,
                        std::span<const std::uint8_t> samples) {
  tape.runs.reserve(tape.runs.size() + runs_bound(cas));
  add_file_runs(tape, cas, name, [&](std::vector<Run>& runs) {
    RunCutter cutter(runs);
    cutter.cut(samples);
    return cutter.finish();
  });
}

std::uint64_t converter_samples(double seconds) {
  return static_cast<std::uint64_t>(std::llround(seconds * SAMPLE_RATE));
}

std::size_t stretch_at(const Tape& tape, std::uint64_t at) {
  auto after = std::upper_bound(tape.stretches.begin(), tape.stretches.end(), at,
                                [](std::uint64_t t, const Stretch& p) { return t < p.start; });
  return after == tape.stretches.begin()
             ? 0
             : static_cast<std::size_t>(after - tape.stretches.begin()) - 1;
}

std::string stretch_text(const Stretch& part) {
  switch (part.kind) {
    case StretchKind::kSilence:
      return "silence";
    case StretchKind::kHeadLeadIn:
      return "head block lead-in";
    case StretchKind::kHeadBlock:
      return "head block";
    case StretchKind::kDataLeadIn:
      return "data block lead-in";
    case StretchKind::kDataHead:
      return "data block head";
    case StretchKind::kSector:
      return "sector " + std::to_string(part.sector) + " of " + std::to_string(part.sectors);
  }
  return {};
}

}  // namespace render
