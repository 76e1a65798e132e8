// A recording read a second time, through another low-pass: where the first
// reading did not read a file intact, or a block at all, and the second
// reads a file intact over that stretch of tape, the second's file is
// taken. A whole file, not sectors of it: each reading's file is what one
// decoder made of the tape, with its own repairs, its own sector positions
// and its own verdict.
#pragma once

#include <cstdint>
#include <vector>

#include "scan/run/scan_options.h"

namespace tapescan {

// Whether OPTIONS let a recording at RATE be read a second time, where it
// can be read again: they keep the files, and take the first reading's
// low-pass, and the steep one would take more at that rate.
bool second_reading_allowed(const ScanOptions& options, std::uint32_t rate);
// A file not read intact, or a block not read at all.
bool fell_short(const ScanResult& first);
// The second reading's options: the channel, repair and file detail of
// OPTIONS, the steep low-pass, and nothing handed over, shown or measured as
// it goes (that is the first reading's).
ScanOptions second_reading_options(const ScanOptions& options);

// The intact files of AGAIN, in place of the files and unreadable blocks of
// FIRST that share tape with them, where none of those is an intact file.
// A file of AGAIN over tape where FIRST found nothing is added. FIRST's
// files stay in tape order.
void take_second_reading(ScanResult& first, std::vector<TapeFile> again);

}  // namespace tapescan
