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
#include <variant>
#include <vector>

#include "scan/merge/take_merge.h"
#include "scan/out/verdict.h"
#include "scan/run/scan_options.h"
#include "scan/source/channel_mix.h"

namespace tapescan {

// What became of one file where files are written.
struct FileOutcome {
  std::optional<std::string> written;  // name in the output directory
  std::string note;                    // why it was not written, when it was not
};

// What a program hands the report of one recording.
struct ScanReport {
  std::string recording;  // the WAV file's name as given
  unsigned channel = 0;   // counted from 0
  const ScanResult* result = nullptr;
  std::vector<FileOutcome> outcomes;  // one per file, when files were written
  std::optional<std::size_t> take;    // one of several takes: which, counted from 0
  // One per file, as judged where it was written; empty: judged for the
  // report, nothing being written.
  std::vector<FileVerdict> verdicts;
  // Read from a mix of channels (each channel's sign), not from CHANNEL alone.
  ChannelSigns mix;
};

// What the takes of a TakesReport are.
enum class TakesOf {
  kRecordings,  // recordings, each read on one channel
  kChannels,    // the channels of one recording (and their mix)
  kBoth,        // recordings, some read on several channels
};

// Several takes of one tape: each take's own report, then the files merged.
struct TakesReport {
  std::vector<ScanReport> takes;  // each without outcomes
  const std::vector<MergedFile>* merged = nullptr;
  std::vector<FileOutcome> outcomes;  // one per merged file, when files were written
  std::vector<FileVerdict> verdicts;  // one per merged file, as for ScanReport
  TakesOf of = TakesOf::kRecordings;
};

// Recordings given together that are separate tapes: each tape one
// recording, or takes of one tape merged.
struct BatchReport {
  std::vector<std::variant<ScanReport, TakesReport>> tapes;
};

// One file as the report shows it.
struct FileEntry {
  std::size_t number = 0;  // counted from 1, in the order closed
  const TapeFile* file = nullptr;
  FileVerdict verdict;
  std::optional<FileOutcome> outcome;  // where files are written
  // Its blocks that are damaged, cut short or not what the layout allows.
  std::size_t blocks_in_error = 0;
  std::vector<unsigned> suspect_sectors;  // bad CRC or cut short
  std::vector<const SectorInfo*> weak_sectors;  // read good, but weak
};

// A sector read good but weak, as the summary lists it: copied, since a
// live report lets each file go once it is shown.
struct WeakSector {
  std::size_t file = 0;  // FileEntry::number
  unsigned number = 0;
  SamplePos pos = 0;
  float weakest_margin = 1;
};

struct Totals {
  std::size_t files = 0, intact = 0, repaired = 0, blocks_with_errors = 0, unreadable = 0;
  std::vector<WeakSector> weak;  // of every file, in the order read
  void add(const FileEntry& f);
  void add_unreadable();
  // Every file intact, at least one, and no unreadable block.
  bool all_intact() const { return files > 0 && intact == files && unreadable == 0; }
};

struct RecordingEntry {
  std::string name;
  SourceFormat format;
  unsigned channel = 0;             // counted from 0
  std::optional<std::size_t> take;  // one of several takes: which, counted from 0
  ChannelSigns mix;                 // read from a mix of channels, not CHANNEL alone
  std::uint64_t frames = 0;
  HeaderCheck header;
  std::vector<FileEntry> files;
  std::vector<SamplePos> unreadable;  // where each unreadable block's lead-in starts
  std::vector<Echo> echoes;           // blocks that were echoes: no file, no unreadable block
  Totals totals;
};

// One file merged from several takes.
struct MergedEntry {
  const MergedFile* file = nullptr;
  FileVerdict verdict;
  std::optional<FileOutcome> outcome;
  std::vector<std::size_t> found_in;  // the takes that hold it, counted from 0
  // The takes that hold no file of it, nor another file of its name.
  std::vector<std::size_t> missing_from;
};

struct TakesEntry {
  std::vector<RecordingEntry> takes;
  TakesOf of = TakesOf::kRecordings;
  std::vector<MergedEntry> merged;
  std::size_t intact = 0, repaired = 0;
  // Every merged file intact, and at least one.
  bool all_intact() const { return !merged.empty() && intact == merged.size(); }
};

FileEntry file_entry(std::size_t number, const TapeFile& f, FileVerdict verdict,
                     std::optional<FileOutcome> outcome);
RecordingEntry recording_entry(const ScanReport& report);
TakesEntry takes_entry(const TakesReport& report);

// "head block", "data block", or "block" where its kind was not read.
const char* block_name(BlockKind kind);

// The words the report has for how well a take read a part.
const char* state_name(CopyState s);

}  // namespace tapescan
