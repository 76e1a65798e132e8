// What a scan found, as plain data built once: each recording read (each a
// take, where there are several) with its files, the verdict each was given
// and what became of it, its unreadable blocks and its totals; the files
// merged from several takes, with theirs. The text report, the JSON report
// and the live stream (scan/out/report.h) are renderings of it and judge
// nothing themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scan/merge/take_merge.h"
#include "scan/out/verdict.h"
#include "scan/run/scan_options.h"

// What became of one file where files are written.
struct FileOutcome {
  std::optional<std::string> WRITTEN;  // name in the output directory
  std::string NOTE;                    // why it was not written, when it was not
};

// What a program hands the report of one recording.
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

// One file as the report shows it.
struct FileEntry {
  std::size_t NUMBER = 0;  // counted from 1, in the order closed
  const TapeFile* FILE = nullptr;
  FileVerdict VERDICT;
  std::optional<FileOutcome> OUTCOME;  // where files are written
  // Its blocks that are damaged, cut short or not what the layout allows.
  std::size_t BLOCKS_IN_ERROR = 0;
  std::vector<unsigned> SUSPECT_SECTORS;  // bad CRC or cut short
};

struct Totals {
  std::size_t FILES = 0, INTACT = 0, REPAIRED = 0, BLOCKS_WITH_ERRORS = 0, UNREADABLE = 0;
  void ADD(const FileEntry& F);
  void ADD_UNREADABLE();
  // Every file intact, at least one, and no unreadable block.
  bool ALL_INTACT() const { return FILES > 0 && INTACT == FILES && UNREADABLE == 0; }
};

struct RecordingEntry {
  std::string NAME;
  SourceFormat FORMAT;
  unsigned CHANNEL = 0;             // counted from 0
  std::optional<std::size_t> TAKE;  // one of several takes: which, counted from 0
  std::uint64_t FRAMES = 0;
  HeaderCheck HEADER;
  std::vector<FileEntry> FILES;
  std::vector<SamplePos> UNREADABLE;  // where each unreadable block's lead-in starts
  Totals TOTALS;
};

// One file merged from several takes.
struct MergedEntry {
  const MergedFile* FILE = nullptr;
  FileVerdict VERDICT;
  std::optional<FileOutcome> OUTCOME;
  std::vector<std::size_t> FOUND_IN;  // the takes that hold it, counted from 0
  // The takes that hold no file of it, nor another file of its name.
  std::vector<std::size_t> MISSING_FROM;
};

struct TakesEntry {
  std::vector<RecordingEntry> TAKES;
  std::vector<MergedEntry> MERGED;
  std::size_t INTACT = 0, REPAIRED = 0;
  // Every merged file intact, and at least one.
  bool ALL_INTACT() const { return !MERGED.empty() && INTACT == MERGED.size(); }
};

FileEntry FILE_ENTRY(std::size_t NUMBER, const TapeFile& F, FileVerdict VERDICT,
                     std::optional<FileOutcome> OUTCOME);
RecordingEntry RECORDING_ENTRY(const ScanReport& REPORT);
TakesEntry TAKES_ENTRY(const TakesReport& REPORT);

// The words the report has for how well a take read a part.
const char* STATE_NAME(CopyState S);
