/*
 * Joins files with their verdicts and outcomes, which arrive as parallel vectors matched by index.
 * A recording's files each pass through file_entry and then into its Totals; takes_entry does this
 * for each take before it walks the merged files. The entries point at the caller's files instead
 * of copying them, so the scan result and the merged vector must outlive them unchanged.
 */
#include "scan/out/report_model.h"

#include <algorithm>

namespace tapescan {

namespace {

// Matches on the kind of block alone, so several violations in one block still count it once.
bool block_in_error(const FileVerdict& v, const TapeBlock& b) {
  return std::any_of(v.violations.begin(), v.violations.end(),
                     [&](const Violation& x) { return x.block() == b.kind; });
}

}  // namespace

void Totals::add(const FileEntry& f) {
  ++files;
  // A repaired file is intact too and counts in both: two clean files and one repaired give intact
  // 3, repaired 1.
  if (f.verdict.intact()) ++intact;
  if (f.verdict.repaired()) ++repaired;
  blocks_with_errors += f.blocks_in_error;
  for (const SectorInfo* s : f.weak_sectors)
    weak.push_back({f.number, s->number, s->pos, s->weakest_margin});
}

void Totals::add_unreadable() {
  ++unreadable;
  ++blocks_with_errors;
}

FileEntry file_entry(std::size_t number, const TapeFile& f, FileVerdict verdict,
                     std::optional<FileOutcome> outcome) {
  FileEntry e{number, &f, std::move(verdict), std::move(outcome), 0, f.suspect_sectors(),
              f.weak_sectors()};
  // Reads e.verdict because the parameter has been moved from by now.
  e.blocks_in_error = (f.head && block_in_error(e.verdict, *f.head) ? 1u : 0u) +
                      (f.data && block_in_error(e.verdict, *f.data) ? 1u : 0u);
  return e;
}

RecordingEntry recording_entry(const ScanReport& report) {
  const ScanResult& r = *report.result;
  RecordingEntry e{.name = report.recording,
                   .format = r.format,
                   .channel = report.channel,
                   .take = report.take,
                   .mix = report.mix,
                   .frames = r.frames,
                   .header = r.header,
                   .echoes = r.echoes};
  // Verdicts are used all or none: with 3 files and 2 verdicts, all 3 are judged here by the
  // default rule. Outcomes may run short, and the files past their end get none.
  const bool judged = report.verdicts.size() == r.files.size();
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    std::optional<FileOutcome> outcome;
    if (i < report.outcomes.size()) outcome = report.outcomes[i];
    e.files.push_back(
        file_entry(i + 1, r.files[i], judged ? report.verdicts[i] : judge(r.files[i]), outcome));
    e.totals.add(e.files.back());
  }
  for (const TapeBlock& b : r.stray) {
    e.unreadable.push_back(b.start.lead_start);
    e.totals.add_unreadable();
  }
  return e;
}

const char* block_name(BlockKind kind) {
  switch (kind) {
    case BlockKind::kHead:
      return "head block";
    case BlockKind::kData:
      return "data block";
    case BlockKind::kUnknown:
      break;
  }
  return "block";
}

TakesEntry takes_entry(const TakesReport& report) {
  TakesEntry e;
  e.of = report.of;
  for (const ScanReport& take : report.takes)
    e.takes.push_back(recording_entry(take));
  const std::vector<MergedFile>& merged = *report.merged;
  const bool judged = report.verdicts.size() == merged.size();
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const MergedFile& f = merged[i];
    MergedEntry m{&f, judged ? report.verdicts[i] : judge(f), {}, {}, {}};
    if (i < report.outcomes.size()) m.outcome = report.outcomes[i];
    for (std::size_t t = 0; t < f.found.size(); ++t) {
      if (f.found[t]) m.found_in.push_back(t);
    }
    // With found {yes, no, no} and told_apart {2}, only take 1 is missing. Each found must be at
    // least as long as report.takes.
    for (std::size_t t = 0; t < report.takes.size(); ++t) {
      if (!f.found[t] &&
          std::find(f.told_apart.begin(), f.told_apart.end(), t) == f.told_apart.end())
        m.missing_from.push_back(t);
    }
    // Counts merged files only; each take keeps its own totals.
    if (m.verdict.intact()) ++e.intact;
    if (m.verdict.repaired()) ++e.repaired;
    e.merged.push_back(std::move(m));
  }
  return e;
}

const char* state_name(CopyState s) {
  switch (s) {
    case CopyState::kGood:
      return "good";
    case CopyState::kRepaired:
      return "repaired";
    case CopyState::kDamaged:
      return "damaged";
    case CopyState::kCut:
      return "cut short";
    case CopyState::kMissing:
      return "missing";
  }
  // Reached only by a value outside the enumerators.
  return "missing";
}

}  // namespace tapescan
