// The tape's pulses as the converter itself makes them. Its own code runs in
// memory, with a fresh run state for every file: the CAS bytes are handed to
// it as a file, its samples land in another, and they are cut into runs of
// one level, an edge wherever the level changes. Nothing here encodes a bit
// a second time, so whatever the player renders has the converter's timing.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "render/runs.h"

namespace render {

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

}  // namespace render
