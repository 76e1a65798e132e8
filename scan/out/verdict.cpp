#include "scan/out/verdict.h"

#include <algorithm>

#include "format/tape_layout.h"

namespace tapescan {

namespace {

bool name_read(const TapeFile& f) {
  return f.head && f.head->bytes.size() > AT_NAME_LENGTH;
}

}  // namespace

const char* verdict_word(Verdict v) {
  switch (v) {
    case Verdict::kIntact:
      return "intact";
    case Verdict::kRepaired:
      return "intact after repair";
    case Verdict::kInDoubt:
      return "in doubt";
    case Verdict::kDamaged:
      return "damaged";
    case Verdict::kIncomplete:
      return "incomplete";
  }
  return "incomplete";
}

namespace {

std::string damaged_note(const WriteRule& rule) {
  return std::string(verdict_word(Verdict::kDamaged)) +
         (rule.keep_damaged_offered ? " (--keep-damaged writes it)" : "");
}

}  // namespace

FileVerdict judge(const TapeFile& f, const WriteRule& rule) {
  FileVerdict v;
  v.violations = f.violations();
  v.complete = f.complete();
  v.name_read = name_read(f);
  if (v.violations.empty()) {
    v.verdict = f.altered() ? Verdict::kRepaired : Verdict::kIntact;
  } else {
    v.verdict = v.complete ? Verdict::kDamaged : Verdict::kIncomplete;
  }
  if (!v.complete) {
    v.not_written = verdict_word(Verdict::kIncomplete);
  } else if (!v.intact() && !rule.keep_damaged) {
    v.not_written = damaged_note(rule);
  }
  return v;
}

FileVerdict judge(const MergedFile& f, const WriteRule& rule) {
  FileVerdict v;
  v.name_read = name_read(f.tape);
  v.complete = f.head.state <= CopyState::kDamaged && !f.sectors.empty() &&
               std::all_of(f.sectors.begin(), f.sectors.end(),
                           [](const MergedSector& s) { return s.state <= CopyState::kDamaged; });
  if (f.intact()) {
    v.verdict = f.repaired() ? Verdict::kRepaired : Verdict::kIntact;
  } else {
    // In doubt where every part has a copy read well, yet the copies do not
    // settle it.
    bool doubt_only = v.complete && f.head.sound() && f.data_head_agrees &&
                      std::all_of(f.sectors.begin(), f.sectors.end(),
                                  [](const MergedSector& s) { return s.sound(); });
    v.verdict = doubt_only   ? Verdict::kInDoubt
                : v.complete ? Verdict::kDamaged
                             : Verdict::kIncomplete;
  }
  // With its length known, every sector has its place whether any take read
  // it or not: a merged file is written once its head block is whole.
  if (v.intact()) return v;
  if (!f.tape.head || !f.tape.head->complete) {
    v.not_written = verdict_word(Verdict::kIncomplete);
  } else if (!rule.keep_damaged) {
    v.not_written = damaged_note(rule);
  }
  return v;
}

}  // namespace tapescan
