/*
 * Builds the bytes of a CAS file from a tape file and picks a name that no earlier file of the run
 * was given. The tape name is reduced to plain characters, then numbered until it is free. The
 * directory writer hands that supply of names to write_whole_file and marks as used the one that
 * comes back.
 */
#include "scan/out/cas_writer.h"

#include <algorithm>

#include "format/cas_header.h"
#include "format/tape_layout.h"
#include "scan/out/whole_file.h"

namespace tapescan {

namespace {

// BASE.cas, BASE-2.cas, ... for N = 1, 2, ..., BASE cut to keep the whole
// within kMaxFileName.
std::string nth_name(const std::string& base, unsigned n) {
  std::string suffix = n > 1 ? "-" : "";
  if (n > 1) suffix += std::to_string(n);
  suffix += ".cas";
  // A base of 120 characters and N = 2 keep 94 of it before "-2.cas", 100 in all. Bases alike in
  // those 94 then clash, which the search in candidates() settles.
  return base.substr(0, kMaxFileName - suffix.size()) + suffix;
}

}  // namespace

std::vector<std::uint8_t> make_cas_file(const TapeFile& tape_file) {
  CasHeader header;
  header.PROTECTION = tape_file.protection != NOT_PROTECTED ? CAS_PROTECTED : 0x00;
  header.TOTAL = static_cast<std::uint32_t>(CAS_HEADER_SIZE + tape_file.content.size());
  header.TYPE = tape_file.type;
  header.LENGTH = tape_file.length;
  header.AUTOSTART = tape_file.autostart == AUTOSTART ? CAS_AUTOSTART : 0x00;
  header.VERSION = tape_file.version;
  auto head = CAS_HEADER_BYTES(header);
  std::vector<std::uint8_t> cas(header.TOTAL);
  std::copy(head.begin(), head.end(), cas.begin());
  std::copy(tape_file.content.begin(), tape_file.content.end(), cas.begin() + CAS_HEADER_SIZE);
  return cas;
}

std::string safe_name(std::string_view tape_name) {
  std::string name;
  for (char c : tape_name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    name.push_back(keep ? c : '_');
  }
  if (name.empty()) return "untitled";
  if (name.front() == '-') name.front() = '_';  // not a name a shell takes for options
  return name;
}

std::function<std::string()> CasNames::candidates(std::string_view tape_name) const {
  // N lives in the returned function, so a later call goes on from the last name even if nobody
  // took it. It holds THIS, so the CasNames must outlive it.
  return [this, base = safe_name(tape_name), n = 0u]() mutable {
    std::string name;
    do {
      name = nth_name(base, ++n);
    } while (given_.count(name) != 0);
    return name;
  };
}

std::string CasNames::next(std::string_view tape_name) {
  std::string name = candidates(tape_name)();
  give(name);
  return name;
}

std::string CasDirectory::write(const TapeFile& tape_file) {
  // The names this run has not written yet, -f or not: two files of one run
  // never replace each other.
  std::string name = write_whole_file(dir_, make_cas_file(tape_file),
                                      {names_.candidates(tape_file.name), overwrite_});
  // Reached only after a write that did not throw, so a failed one uses up no name.
  names_.give(name);
  return name;
}

}  // namespace tapescan
