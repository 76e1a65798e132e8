// What a scan found, as a text report for people or as JSON for scripts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scan/merge/take_merge.h"
#include "scan/out/verdict.h"
#include "scan/run/scanner.h"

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
  std::optional<std::size_t> TAKE;    // one of several takes: which, counted from 0
  // One per file, as judged where it was written; empty: judged for the
  // report, nothing being written.
  std::vector<FileVerdict> VERDICTS;
};

// Several takes of one tape: each take's own report, then the files merged.
struct TakesReport {
  std::vector<ScanReport> TAKES;  // each without outcomes
  const std::vector<MergedFile>* MERGED = nullptr;
  std::vector<FileOutcome> OUTCOMES;  // one per merged file, when files were written
  std::vector<FileVerdict> VERDICTS;  // one per merged file, as for ScanReport
};

// Every file found intact, at least one found, and no unreadable block.
bool ALL_INTACT(const ScanReport& REPORT);
// Every merged file intact, and at least one.
bool ALL_INTACT(const TakesReport& REPORT);

std::string TEXT_REPORT(const ScanReport& REPORT);
// S as a JSON string, as the JSON report writes names (bytes above ASCII
// read as Latin-1).
std::string JSON_TEXT(const std::string& S);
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
  std::string END(std::uint64_t FRAMES, bool INTERRUPTED, const HeaderCheck& HEADER) const;
  // As ALL_INTACT of a whole scan.
  bool ALL_INTACT() const;

 private:
  std::string recording_;
  SourceFormat format_;
  unsigned channel_;
  bool json_;
  std::size_t files_ = 0, intact_ = 0, repaired_ = 0, blocks_in_error_ = 0, stray_ = 0;
};
