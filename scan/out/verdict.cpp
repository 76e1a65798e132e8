#include "scan/out/verdict.h"

#include <algorithm>

#include "format/tape_layout.h"

namespace {

bool NAME_READ(const TapeFile& F) {
  return F.HEAD && F.HEAD->BYTES.size() > AT_NAME_LENGTH;
}

}  // namespace

const char* VERDICT_WORD(Verdict V) {
  switch (V) {
    case Verdict::INTACT:
      return "intact";
    case Verdict::REPAIRED:
      return "intact after repair";
    case Verdict::IN_DOUBT:
      return "in doubt";
    case Verdict::DAMAGED:
      return "damaged";
    case Verdict::INCOMPLETE:
      return "incomplete";
  }
  return "incomplete";
}

namespace {

std::string DAMAGED_NOTE(const WriteRule& RULE) {
  return std::string(VERDICT_WORD(Verdict::DAMAGED)) +
         (RULE.KEEP_DAMAGED_OFFERED ? " (--keep-damaged writes it)" : "");
}

}  // namespace

FileVerdict JUDGE(const TapeFile& F, const WriteRule& RULE) {
  FileVerdict v;
  v.VIOLATIONS = F.VIOLATIONS();
  v.COMPLETE = F.COMPLETE();
  v.NAME_READ = NAME_READ(F);
  if (v.VIOLATIONS.empty()) {
    v.VERDICT = F.ALTERED() ? Verdict::REPAIRED : Verdict::INTACT;
  } else {
    v.VERDICT = v.COMPLETE ? Verdict::DAMAGED : Verdict::INCOMPLETE;
  }
  if (!v.COMPLETE) {
    v.NOT_WRITTEN = VERDICT_WORD(Verdict::INCOMPLETE);
  } else if (!v.INTACT() && !RULE.KEEP_DAMAGED) {
    v.NOT_WRITTEN = DAMAGED_NOTE(RULE);
  }
  return v;
}

FileVerdict JUDGE(const MergedFile& F, const WriteRule& RULE) {
  FileVerdict v;
  v.NAME_READ = NAME_READ(F.TAPE);
  v.COMPLETE = F.HEAD.STATE <= CopyState::DAMAGED && !F.SECTORS.empty() &&
               std::all_of(F.SECTORS.begin(), F.SECTORS.end(),
                           [](const MergedSector& s) { return s.STATE <= CopyState::DAMAGED; });
  if (F.INTACT()) {
    v.VERDICT = F.REPAIRED() ? Verdict::REPAIRED : Verdict::INTACT;
  } else {
    // In doubt where every part has a copy read well, yet the copies do not
    // settle it.
    bool doubt_only = v.COMPLETE && F.HEAD.SOUND() && F.DATA_HEAD_AGREES &&
                      std::all_of(F.SECTORS.begin(), F.SECTORS.end(),
                                  [](const MergedSector& s) { return s.SOUND(); });
    v.VERDICT = doubt_only   ? Verdict::IN_DOUBT
                : v.COMPLETE ? Verdict::DAMAGED
                             : Verdict::INCOMPLETE;
  }
  // With its length known, every sector has its place whether any take read
  // it or not: a merged file is written once its head block is whole.
  if (v.INTACT()) return v;
  if (!F.TAPE.HEAD || !F.TAPE.HEAD->COMPLETE) {
    v.NOT_WRITTEN = VERDICT_WORD(Verdict::INCOMPLETE);
  } else if (!RULE.KEEP_DAMAGED) {
    v.NOT_WRITTEN = DAMAGED_NOTE(RULE);
  }
  return v;
}
