// Tape files back into CAS files: the 144-byte header the converter reads,
// then the data; and safe, unique file names for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scan/tape/tape_parser.h"

namespace tapescan {

// The CAS file of a tape file, header and data.
std::vector<std::uint8_t> make_cas_file(const TapeFile& tape_file);

// Letters, digits, '-' and '_' kept, every other byte '_', and a '-' first
// too; empty: "untitled".
std::string safe_name(std::string_view tape_name);

// The longest file name written, ".cas" and a clash suffix included: well
// within what every file system takes (the tightest, eCryptfs, takes 143).
inline constexpr std::size_t kMaxFileName = 100;

// The names one run gives its CAS files: the tape name made safe, then
// "-2", "-3", ... for a name taken, ".cas", the whole cut to kMaxFileName.
// A name given once is never given again in the run. The command line and
// the page name their files so alike.
class CasNames {
 public:
  // The names a file of tape_name may take, in the order to try them: each
  // call the next one not given yet.
  std::function<std::string()> candidates(std::string_view tape_name) const;
  // NAME given to a file.
  void give(const std::string& name) { given_.insert(name); }
  // The first candidate, given at once: for a writer that has no other
  // files to stay clear of (the page's downloads).
  std::string next(std::string_view tape_name);

 private:
  std::set<std::string> given_;
};

// Writes CAS files into one directory, never outside it, each whole or not
// at all (scan/out/whole_file.h): a failed write, or a run killed while it
// writes, leaves nothing behind, and nothing already in the directory (a hard
// link, a FIFO, a symbolic link) is ever written through. A file that was
// there before is only replaced when told to.
class CasDirectory {
 public:
  CasDirectory(std::filesystem::path dir, bool overwrite)
      : dir_(std::move(dir)), overwrite_(overwrite) {}
  // The name written (in DIR); throws ScanError where it cannot be written.
  std::string write(const TapeFile& tape_file);

 private:
  std::filesystem::path dir_;
  bool overwrite_;
  CasNames names_;
};

}  // namespace tapescan
