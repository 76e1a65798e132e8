// Recordings read together, told apart into tapes and reported: those that
// share a file (by name, type and length) are takes of one tape, and so are
// the channels of one recording, whatever files they share; any other
// recording is a tape of its own. Each tape is reported on its own (one
// reading, or takes merged) and the whole is one tape's report or a batch.
// tapescan and the page both group and report this way, so that what one
// says of a set of recordings the other says too.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "scan/merge/channel_takes.h"
#include "scan/merge/take_merge.h"
#include "scan/out/report_model.h"
#include "scan/out/verdict.h"

namespace tapescan {

// One reading (a channel, or the mix) of one of the recordings.
struct RecordingReading {
  std::size_t recording = 0;  // which of the recordings' names
  ChannelReading reading;
};

// How the recordings are grouped into tapes: by the files they share, all
// as takes of one tape (--takes), or each a tape of its own (--each).
enum class Grouping { kByFiles, kTakes, kEach };

// The tapes among READINGS, each its readings in the order read; READINGS
// of one recording are in a row.
std::vector<std::vector<std::size_t>> group_tapes(std::vector<RecordingReading>& readings,
                                                  Grouping grouping);

// What becomes of a file judged, on tape TAPE (counted from 0): written or
// offered, or nothing where files are not written.
using FileOffer = std::function<std::optional<FileOutcome>(std::size_t tape, const TapeFile& file,
                                                           const FileVerdict& verdict)>;

// The report of every tape, and the merged files it points into.
struct TapesReport {
  std::vector<std::vector<MergedFile>> merged;  // one per tape; the reports point into them
  std::variant<ScanReport, TakesReport, BatchReport> report;
};

// The report of READINGS as TAPES, each file judged by RULE and handed to
// OFFER; NAMES are the recordings' names.
TapesReport report_tapes(std::vector<RecordingReading>& readings,
                         const std::vector<std::vector<std::size_t>>& tapes,
                         std::span<const std::string> names, const WriteRule& rule,
                         const FileOffer& offer);

}  // namespace tapescan
