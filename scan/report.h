// What a scan found, as a text report for people or as JSON for scripts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scan/scanner.h"

// What became of one file with -o.
struct FileOutcome {
  std::optional<std::string> WRITTEN;  // name in the output directory
  std::string NOTE;                    // why it was not written, when it was not
};

struct ScanReport {
  std::string RECORDING;  // the WAV file's name as given
  unsigned CHANNEL = 0;   // counted from 0
  const ScanResult* RESULT = nullptr;
  std::vector<FileOutcome> OUTCOMES;  // one per file, when files were written
};

// Blocks that are damaged, cut short or not what the layout allows.
std::size_t BLOCKS_WITH_ERRORS(const ScanResult& RESULT);
// Every file found and intact, and at least one found.
bool ALL_INTACT(const ScanResult& RESULT);

std::string TEXT_REPORT(const ScanReport& REPORT);
std::string JSON_REPORT(const ScanReport& REPORT);
