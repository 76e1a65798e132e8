#include "scan/out/report_model.h"

#include <algorithm>

namespace {

bool BLOCK_IN_ERROR(const FileVerdict& V, const TapeBlock& B) {
  return std::any_of(V.VIOLATIONS.begin(), V.VIOLATIONS.end(),
                     [&](const Violation& x) { return x.BLOCK() == B.KIND; });
}

}  // namespace

void Totals::ADD(const FileEntry& F) {
  ++FILES;
  if (F.VERDICT.INTACT()) ++INTACT;
  if (F.VERDICT.REPAIRED()) ++REPAIRED;
  BLOCKS_WITH_ERRORS += F.BLOCKS_IN_ERROR;
}

void Totals::ADD_UNREADABLE() {
  ++UNREADABLE;
  ++BLOCKS_WITH_ERRORS;
}

FileEntry FILE_ENTRY(std::size_t NUMBER, const TapeFile& F, FileVerdict VERDICT,
                     std::optional<FileOutcome> OUTCOME) {
  FileEntry e{NUMBER, &F, std::move(VERDICT), std::move(OUTCOME), 0, F.SUSPECT_SECTORS()};
  e.BLOCKS_IN_ERROR = (F.HEAD && BLOCK_IN_ERROR(e.VERDICT, *F.HEAD) ? 1u : 0u) +
                      (F.DATA && BLOCK_IN_ERROR(e.VERDICT, *F.DATA) ? 1u : 0u);
  return e;
}

RecordingEntry RECORDING_ENTRY(const ScanReport& REPORT) {
  const ScanResult& r = *REPORT.RESULT;
  RecordingEntry e{
      REPORT.RECORDING, r.FORMAT, REPORT.CHANNEL, REPORT.TAKE, r.FRAMES, r.HEADER, {}, {}, {}};
  const bool judged = REPORT.VERDICTS.size() == r.FILES.size();
  for (std::size_t i = 0; i < r.FILES.size(); ++i) {
    std::optional<FileOutcome> outcome;
    if (i < REPORT.OUTCOMES.size()) outcome = REPORT.OUTCOMES[i];
    e.FILES.push_back(
        FILE_ENTRY(i + 1, r.FILES[i], judged ? REPORT.VERDICTS[i] : JUDGE(r.FILES[i]), outcome));
    e.TOTALS.ADD(e.FILES.back());
  }
  for (const TapeBlock& b : r.STRAY) {
    e.UNREADABLE.push_back(b.START.LEAD_START);
    e.TOTALS.ADD_UNREADABLE();
  }
  return e;
}

TakesEntry TAKES_ENTRY(const TakesReport& REPORT) {
  TakesEntry e;
  for (const ScanReport& take : REPORT.TAKES)
    e.TAKES.push_back(RECORDING_ENTRY(take));
  const std::vector<MergedFile>& merged = *REPORT.MERGED;
  const bool judged = REPORT.VERDICTS.size() == merged.size();
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const MergedFile& f = merged[i];
    MergedEntry m{&f, judged ? REPORT.VERDICTS[i] : JUDGE(f), {}, {}, {}};
    if (i < REPORT.OUTCOMES.size()) m.OUTCOME = REPORT.OUTCOMES[i];
    for (std::size_t t = 0; t < f.FOUND.size(); ++t) {
      if (f.FOUND[t]) m.FOUND_IN.push_back(t);
    }
    for (std::size_t t = 0; t < REPORT.TAKES.size(); ++t) {
      if (!f.FOUND[t] &&
          std::find(f.TOLD_APART.begin(), f.TOLD_APART.end(), t) == f.TOLD_APART.end())
        m.MISSING_FROM.push_back(t);
    }
    if (m.VERDICT.INTACT()) ++e.INTACT;
    if (m.VERDICT.REPAIRED()) ++e.REPAIRED;
    e.MERGED.push_back(std::move(m));
  }
  return e;
}

const char* STATE_NAME(CopyState S) {
  switch (S) {
    case CopyState::GOOD:
      return "good";
    case CopyState::REPAIRED:
      return "repaired";
    case CopyState::DAMAGED:
      return "damaged";
    case CopyState::CUT:
      return "cut short";
    case CopyState::MISSING:
      return "missing";
  }
  return "missing";
}
