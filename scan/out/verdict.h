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

namespace tapescan {

enum class Verdict { kIntact, kRepaired, kInDoubt, kDamaged, kIncomplete };

// The verdict's first word in the report: "intact", "intact after repair",
// "in doubt", "damaged", "incomplete".
const char* verdict_word(Verdict v);

// Which files a writer writes: by default those read completely and intact.
struct WriteRule {
  bool keep_damaged = false;  // those read completely but damaged too
  // The writer can be told to keep them (tapescan's --keep-damaged): a
  // damaged file's note says how.
  bool keep_damaged_offered = false;
};

struct FileVerdict {
  Verdict verdict = Verdict::kIncomplete;
  bool complete = false;   // every byte announced read, CRCs aside
  bool name_read = false;  // the head block read as far as its name
  // Of a file read in one take, in the order of the recording; a merged
  // file has its parts' states instead.
  std::vector<Violation> violations;
  // Empty when the file is written; otherwise why not ("incomplete",
  // "damaged", ...), as the report says it.
  std::string not_written;

  bool intact() const { return verdict == Verdict::kIntact || verdict == Verdict::kRepaired; }
  bool repaired() const { return verdict == Verdict::kRepaired; }
  bool written() const { return not_written.empty(); }
};

FileVerdict judge(const TapeFile& f, const WriteRule& rule = {});
FileVerdict judge(const MergedFile& f, const WriteRule& rule = {});

}  // namespace tapescan
