// One tape of several files: the converter's runs of each file one after
// another, silence before the first and between them, and a map of the stretches
// (silences, lead-ins, blocks, sectors) with the converter sample each starts
// at, for a player to show where it is and to move between blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "render/runs.h"

namespace render {

struct TapeFile {
  std::string name;              // the tape name, as recorded
  std::uint32_t data_bytes = 0;  // what the CAS header announced
};

enum class StretchKind { kSilence, kHeadLeadIn, kHeadBlock, kDataLeadIn, kDataHead, kSector };

struct Stretch {
  StretchKind kind = StretchKind::kSilence;
  std::size_t file = 0;     // index of the file it belongs to, or comes before
  unsigned sector = 0;      // of kSector, from 1
  unsigned sectors = 0;     // of kSector: the data block's count
  std::uint64_t start = 0;  // in converter samples from the tape's start
};

struct Tape {
  std::vector<Run> runs;
  std::vector<Stretch> stretches;  // in order of their starts
  std::vector<TapeFile> files;
  std::uint64_t samples = 0;
};

// Appends SAMPLES of silence; a part of its own before the next file.
void add_silence(Tape& tape, std::uint64_t samples);

// Appends the converter's recording of CAS (which must pass cas_refusal)
// under the tape name NAME, the converter run in memory (converter_tape.cpp);
// with FEED, its runs are published on it as they come (see
// append_converter_runs: the room for them must be reserved).
void add_file(Tape& tape, std::span<const std::uint8_t> cas, const std::string& name,
              RunFeed* feed = nullptr);

// The same for a recording the converter has already made: SAMPLES, its
// WAV file's samples (where the converter runs as a program of its own, as
// in the page).
void add_converted_file(Tape& tape, std::span<const std::uint8_t> cas, const std::string& name,
                        std::span<const std::uint8_t> samples);

// Appends the file CAS under NAME, whose runs APPEND adds to the tape's
// runs, returning how many samples they hold; the map is read off them.
void add_file_runs(Tape& tape, std::span<const std::uint8_t> cas, const std::string& name,
                   const std::function<std::uint64_t(std::vector<Run>&)>& append);

// Converter samples for SECONDS, to the nearest.
std::uint64_t converter_samples(double seconds);

// The part playing at converter sample AT: the last part starting at or before it.
std::size_t stretch_at(const Tape& tape, std::uint64_t at);

// "head block lead-in", "sector 3 of 17", ...
std::string stretch_text(const Stretch& part);

}  // namespace render
