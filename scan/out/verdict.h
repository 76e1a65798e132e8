// A file's fate, decided here once for everything that reports or writes
// it: its verdict (intact, intact after repair, in doubt, damaged,
// incomplete), whether its name was read, and whether it is written, or why
// not. The command line, the page and the report take this decision; none
// of them judges a file on its own. The name a written file takes is the
// CAS writer's (scan/out/cas_writer.h).
#pragma once

#include <string>
#include <vector>

#include "scan/merge/take_merge.h"
#include "scan/tape/tape_parser.h"

enum class Verdict { INTACT, REPAIRED, IN_DOUBT, DAMAGED, INCOMPLETE };

// The verdict's first word in the report: "intact", "intact after repair",
// "in doubt", "damaged", "incomplete".
const char* VERDICT_WORD(Verdict V);

// Which files a writer writes: by default those read completely and intact.
struct WriteRule {
  bool KEEP_DAMAGED = false;  // those read completely but damaged too
  // The writer can be told to keep them (tapescan's --keep-damaged): a
  // damaged file's note says how.
  bool KEEP_DAMAGED_OFFERED = false;
};

struct FileVerdict {
  Verdict VERDICT = Verdict::INCOMPLETE;
  bool COMPLETE = false;   // every byte announced read, CRCs aside
  bool NAME_READ = false;  // the head block read as far as its name
  // Of a file read in one take, in the order of the recording; a merged
  // file has its parts' states instead.
  std::vector<Violation> VIOLATIONS;
  // Empty when the file is written; otherwise why not ("incomplete",
  // "damaged", ...), as the report says it.
  std::string NOT_WRITTEN;

  bool INTACT() const { return VERDICT == Verdict::INTACT || VERDICT == Verdict::REPAIRED; }
  bool REPAIRED() const { return VERDICT == Verdict::REPAIRED; }
  bool WRITTEN() const { return NOT_WRITTEN.empty(); }
};

FileVerdict JUDGE(const TapeFile& F, const WriteRule& RULE = {});
FileVerdict JUDGE(const MergedFile& F, const WriteRule& RULE = {});
