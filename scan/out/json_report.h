// The report model (scan/out/report_model.h) as JSON, built as a tree with
// nlohmann::json and written as the report's readers have always had it:
// ", " and ": " between members, a name's bytes beyond ASCII as \u00XX (read
// as Latin-1, as a tape name's bytes carry no encoding), positions in
// seconds with six decimals, speeds in percent with two.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "scan/out/report_model.h"

namespace tapescan {

using Json = nlohmann::ordered_json;

// J as text, without a line end.
std::string json_written(const Json& j);

// A whole recording's report, and that of several takes merged.
Json recording_json(const RecordingEntry& r);
Json takes_json(const TakesEntry& t);

// The parts the live stream writes as it goes: a file closed (as the whole
// report's "files" hold it), an unreadable block, an echo, and the end: the recording,
// how reading ended and the totals.
Json file_json(double rate, const FileEntry& f);
Json unreadable_json(double rate, SamplePos at);
Json echo_json(double rate, const Echo& e);
Json stream_end_json(const RecordingEntry& r, bool interrupted);

}  // namespace tapescan
