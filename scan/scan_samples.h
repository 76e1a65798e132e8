// A recording read from a source to its end, and a second time where the
// options call for it. A file or memory is read on threads where the
// machine has more than one core and they can be started: the frames read
// and low-passed on one, band-filtered on a second, their crossings found
// on a third, and what they mean decoded on the caller's, each a few blocks
// ahead of the next. The reading is the same as through a Scanner's PUSH,
// which a pipe or standard input is read by.
#pragma once

#include <cstddef>

#include "scan/sample_source.h"
#include "scan/scanner.h"

// Samples asked of a source at a time, all channels together: a fixed
// budget, however many channels a header announces.
inline constexpr std::size_t READ_SAMPLES = 65536;

// How a file whose samples are stored as they are is cut for threads of
// their own: into segments of READS reads, each read from WARM_UP_SECONDS
// before its start, for its filters to settle. Tests cut finer.
struct Segments {
  std::size_t READS = 4;
  double WARM_UP_SECONDS = 0.1;
};

// Throws InputError when the recording cannot be read, or has no channel
// OPTIONS.CHANNEL.
ScanResult SCAN_SAMPLES(SampleSource& SOURCE, const ScanOptions& OPTIONS = {},
                        const Segments& PLAN = {});
