#include "scan/out/tapes.h"

#include <utility>

namespace tapescan {
namespace {

// What the files of READINGS[TAKES...] merge into: each take's files lent
// to the merge, not copied, so that each is held once.
std::vector<MergedFile> merged_files(std::vector<RecordingReading>& readings,
                                     const std::vector<std::size_t>& takes) {
  std::vector<std::vector<TapeFile>> files;
  for (std::size_t t : takes)
    files.push_back(std::move(readings[t].reading.result.files));
  std::vector<MergedFile> merged = merge_takes(files);
  for (std::size_t t = 0; t < takes.size(); ++t)
    readings[takes[t]].reading.result.files = std::move(files[t]);
  return merged;
}

// The tapes among READINGS by the files they share (scan/merge/take_merge.h
// tapes_of), the readings of one recording's channels kept on one tape.
std::vector<std::vector<std::size_t>> tapes_by_files(std::vector<RecordingReading>& readings) {
  std::vector<std::vector<TapeFile>> files;
  for (RecordingReading& r : readings)
    files.push_back(std::move(r.reading.result.files));
  std::vector<std::vector<std::size_t>> groups = tapes_of(files);
  for (std::size_t r = 0; r < readings.size(); ++r)
    readings[r].reading.result.files = std::move(files[r]);
  // Each reading's group, then groups that hold readings of one recording as one.
  std::vector<std::size_t> group(readings.size());
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (std::size_t r : groups[g])
      group[r] = g;
  for (std::size_t r = 1; r < readings.size(); ++r) {
    if (readings[r].recording != readings[r - 1].recording) continue;
    const std::size_t from = group[r], to = group[r - 1];
    if (from == to) continue;
    for (std::size_t& g : group)
      if (g == from) g = to;
  }
  std::vector<std::vector<std::size_t>> tapes;
  std::vector<std::size_t> tape_of(groups.size(), groups.size());
  for (std::size_t r = 0; r < readings.size(); ++r) {
    if (tape_of[group[r]] == groups.size()) {
      tape_of[group[r]] = tapes.size();
      tapes.emplace_back();
    }
    tapes[tape_of[group[r]]].push_back(r);
  }
  return tapes;
}

// What the takes READINGS[TAKES...] are: the channels of one recording, or
// recordings, some of them read on several channels or not.
TakesOf takes_of(const std::vector<RecordingReading>& readings,
                 const std::vector<std::size_t>& takes) {
  bool one = true, several = false;
  for (std::size_t i = 1; i < takes.size(); ++i) {
    const RecordingReading& reading = readings[takes[i]];
    one = one && reading.recording == readings[takes.front()].recording;
    several = several || reading.recording == readings[takes[i - 1]].recording;
  }
  return one ? TakesOf::kChannels : several ? TakesOf::kBoth : TakesOf::kRecordings;
}

// Hands OUTCOME, where there is one, to OUTCOMES.
void note(std::vector<FileOutcome>& outcomes, std::optional<FileOutcome> outcome) {
  if (outcome) outcomes.push_back(std::move(*outcome));
}

ScanReport reading_report(const RecordingReading& r, std::span<const std::string> names) {
  ScanReport report{names[r.recording], r.reading.channel, &r.reading.result, {}, {}, {}};
  report.mix = r.reading.mix;
  return report;
}

// The report of one reading of a recording, tape TAPE of the whole.
ScanReport single_report(const RecordingReading& reading, std::size_t tape,
                         std::span<const std::string> names, const WriteRule& rule,
                         const FileOffer& offer) {
  ScanReport report = reading_report(reading, names);
  for (const TapeFile& f : reading.reading.result.files) {
    report.verdicts.push_back(judge(f, rule));
    note(report.outcomes, offer(tape, f, report.verdicts.back()));
  }
  return report;
}

// The report of READINGS[TAKES...] as takes of tape TAPE, their files
// merged into MERGED.
TakesReport takes_report(std::vector<RecordingReading>& readings,
                         const std::vector<std::size_t>& takes, std::size_t tape,
                         std::vector<MergedFile>& merged, std::span<const std::string> names,
                         const WriteRule& rule, const FileOffer& offer) {
  merged = merged_files(readings, takes);
  TakesReport report{{}, &merged, {}, {}, takes_of(readings, takes)};
  for (std::size_t t = 0; t < takes.size(); ++t) {
    report.takes.push_back(reading_report(readings[takes[t]], names));
    report.takes.back().take = t;
  }
  for (const MergedFile& m : merged) {
    report.verdicts.push_back(judge(m, rule));
    note(report.outcomes, offer(tape, m.tape, report.verdicts.back()));
  }
  return report;
}

}  // namespace

std::vector<std::vector<std::size_t>> group_tapes(std::vector<RecordingReading>& readings,
                                                  Grouping grouping) {
  std::vector<std::vector<std::size_t>> tapes;
  switch (grouping) {
    case Grouping::kEach:
      for (std::size_t r = 0; r < readings.size(); ++r) {
        if (r == 0 || readings[r].recording != readings[r - 1].recording) tapes.emplace_back();
        tapes.back().push_back(r);
      }
      return tapes;
    case Grouping::kTakes:
      tapes.assign(1, {});
      for (std::size_t r = 0; r < readings.size(); ++r)
        tapes.front().push_back(r);
      return tapes;
    case Grouping::kByFiles:
      break;
  }
  return tapes_by_files(readings);
}

TapesReport report_tapes(std::vector<RecordingReading>& readings,
                         const std::vector<std::vector<std::size_t>>& tapes,
                         std::span<const std::string> names, const WriteRule& rule,
                         const FileOffer& offer) {
  TapesReport out{std::vector<std::vector<MergedFile>>(tapes.size()), ScanReport{}};
  // One tape's report, a single reading or takes merged.
  auto tape_report = [&](std::size_t t) -> std::variant<ScanReport, TakesReport> {
    if (tapes[t].size() == 1)
      return single_report(readings[tapes[t].front()], t, names, rule, offer);
    return takes_report(readings, tapes[t], t, out.merged[t], names, rule, offer);
  };
  if (tapes.size() == 1) {
    std::visit([&](auto&& report) { out.report = std::move(report); }, tape_report(0));
    return out;
  }
  BatchReport batch;
  for (std::size_t t = 0; t < tapes.size(); ++t)
    batch.tapes.push_back(tape_report(t));
  out.report = std::move(batch);
  return out;
}

}  // namespace tapescan
