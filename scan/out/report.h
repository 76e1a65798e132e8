// What a scan found, as a text report for people or as JSON for scripts: both
// renderings of the report model (scan/out/report_model.h), built once from
// what a program hands over; and the live stream, which renders each file's
// part of the model as the file closes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scan/out/report_model.h"

namespace tapescan {

// Every file found intact, at least one found, and no unreadable block.
bool all_intact(const ScanReport& report);
// Every merged file intact, and at least one.
bool all_intact(const TakesReport& report);
// Every tape all intact, as above.
bool all_intact(const BatchReport& report);

std::string text_report(const ScanReport& report);
std::string json_report(const ScanReport& report);
std::string text_report(const TakesReport& report);
std::string json_report(const TakesReport& report);
// Each tape's part under a title, with its verdict; then the count of tapes.
std::string text_report(const BatchReport& report);
std::string json_report(const BatchReport& report);

// The report of a recording read as it comes (a live input on standard input
// or a pipe), each part handed out the moment it is known so that it can be
// printed at once; only counts are kept. Text: the whole report's parts, with
// the sample count at the end. JSON Lines: each file's object as the whole
// report's "files" hold it, {"unreadable_block": SECONDS} for a block that
// could not be read, {"echo": {...}} (as the whole report's "echoes" hold
// it) for a block that was an echo of one before it, and a summary object
// last.
class StreamReport {
 public:
  // CHANNEL none: every channel read, one followed once it closes a file
  // (scan/run/channel_follower.h).
  StreamReport(std::string recording, SourceFormat format, std::optional<unsigned> channel,
               bool json);
  // The recording's line; nothing in JSON.
  std::string start() const;
  // Every channel read: CHANNEL is followed from here on
  // (scan/run/channel_follower.h). A line; nothing in JSON, whose summary
  // names the channel.
  std::string follow(unsigned channel);
  std::string file(const TapeFile& f, const FileVerdict& v, const FileOutcome* outcome);
  std::string stray(const TapeBlock& b);
  // A block that was an echo of one reported before it.
  std::string echo(const Echo& e) const;
  // How reading ended after FRAMES sample frames, then the totals.
  std::string end(std::uint64_t frames, bool interrupted, const HeaderCheck& header);
  // As all_intact of a whole scan.
  bool all_intact() const;

 private:
  bool json_;
  bool every_channel_;
  RecordingEntry so_far_;  // the recording and its totals; no file is kept
};

}  // namespace tapescan
