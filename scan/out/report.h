// What a scan found, as a text report for people or as JSON for scripts: both
// renderings of the report model (scan/out/report_model.h), built once from
// what a program hands over; and the live stream, which renders each file's
// part of the model as the file closes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scan/out/report_model.h"

// Every file found intact, at least one found, and no unreadable block.
bool ALL_INTACT(const ScanReport& REPORT);
// Every merged file intact, and at least one.
bool ALL_INTACT(const TakesReport& REPORT);

std::string TEXT_REPORT(const ScanReport& REPORT);
std::string JSON_REPORT(const ScanReport& REPORT);
std::string TEXT_REPORT(const TakesReport& REPORT);
std::string JSON_REPORT(const TakesReport& REPORT);

// The report of a recording read as it comes (a live input on standard input
// or a pipe), each part handed out the moment it is known so that it can be
// printed at once; only counts are kept. Text: the whole report's parts, with
// the sample count at the end. JSON Lines: each file's object as the whole
// report's "files" hold it, {"unreadable_block": SECONDS} for a block that
// could not be read, and a summary object last.
class StreamReport {
 public:
  StreamReport(std::string RECORDING, SourceFormat FORMAT, unsigned CHANNEL, bool JSON);
  // The recording's line; nothing in JSON.
  std::string START() const;
  std::string FILE(const TapeFile& F, const FileVerdict& V, const FileOutcome* OUTCOME);
  std::string STRAY(const TapeBlock& B);
  // How reading ended after FRAMES sample frames, then the totals.
  std::string END(std::uint64_t FRAMES, bool INTERRUPTED, const HeaderCheck& HEADER);
  // As ALL_INTACT of a whole scan.
  bool ALL_INTACT() const;

 private:
  bool json_;
  RecordingEntry so_far_;  // the recording and its totals; no file is kept
};
