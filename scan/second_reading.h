// A recording read a second time, through another low-pass: where the first
// reading did not read a file intact, or a block at all, and the second
// reads a file intact over that stretch of tape, the second's file is
// taken. A whole file, not sectors of it: each reading's file is what one
// decoder made of the tape, with its own repairs, its own sector positions
// and its own verdict.
#pragma once

#include <vector>

#include "scan/scanner.h"

// The intact files of AGAIN, in place of the files and unreadable blocks of
// FIRST that share tape with them, where none of those is an intact file.
// A file of AGAIN over tape where FIRST found nothing is added. FIRST's
// files stay in tape order.
void TAKE_SECOND_READING(ScanResult& FIRST, std::vector<TapeFile> AGAIN);
