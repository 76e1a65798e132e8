#include "scan/out/cas_writer.h"

#include <algorithm>

#include "format/cas_header.h"
#include "format/tape_layout.h"
#include "scan/out/whole_file.h"

namespace {

// BASE.cas, BASE-2.cas, ... for N = 1, 2, ..., BASE cut to keep the whole
// within MAX_FILE_NAME.
std::string NTH_NAME(const std::string& BASE, unsigned N) {
  std::string suffix = N > 1 ? "-" : "";
  if (N > 1) suffix += std::to_string(N);
  suffix += ".cas";
  return BASE.substr(0, MAX_FILE_NAME - suffix.size()) + suffix;
}

}  // namespace

std::vector<std::uint8_t> MAKE_CAS_FILE(const TapeFile& TAPE_FILE) {
  CasHeader header;
  header.PROTECTION = TAPE_FILE.PROTECTION != NOT_PROTECTED ? CAS_PROTECTED : 0x00;
  header.TOTAL = static_cast<std::uint32_t>(CAS_HEADER_SIZE + TAPE_FILE.CONTENT.size());
  header.TYPE = TAPE_FILE.TYPE;
  header.LENGTH = TAPE_FILE.LENGTH;
  header.AUTOSTART = TAPE_FILE.AUTOSTART == AUTOSTART ? CAS_AUTOSTART : 0x00;
  header.VERSION = TAPE_FILE.VERSION;
  auto head = CAS_HEADER_BYTES(header);
  std::vector<std::uint8_t> cas(header.TOTAL);
  std::copy(head.begin(), head.end(), cas.begin());
  std::copy(TAPE_FILE.CONTENT.begin(), TAPE_FILE.CONTENT.end(), cas.begin() + CAS_HEADER_SIZE);
  return cas;
}

std::string SAFE_NAME(std::string_view TAPE_NAME) {
  std::string name;
  for (char c : TAPE_NAME) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    name.push_back(keep ? c : '_');
  }
  if (name.empty()) return "untitled";
  if (name.front() == '-') name.front() = '_';  // not a name a shell takes for options
  return name;
}

std::function<std::string()> CasNames::CANDIDATES(std::string_view TAPE_NAME) const {
  return [this, base = SAFE_NAME(TAPE_NAME), n = 0u]() mutable {
    std::string name;
    do {
      name = NTH_NAME(base, ++n);
    } while (given_.count(name) != 0);
    return name;
  };
}

std::string CasNames::NEXT(std::string_view TAPE_NAME) {
  std::string name = CANDIDATES(TAPE_NAME)();
  GIVE(name);
  return name;
}

std::string CasDirectory::WRITE(const TapeFile& TAPE_FILE) {
  // The names this run has not written yet, -f or not: two files of one run
  // never replace each other.
  std::string name = WRITE_WHOLE_FILE(dir_, MAKE_CAS_FILE(TAPE_FILE),
                                      {names_.CANDIDATES(TAPE_FILE.NAME), overwrite_});
  names_.GIVE(name);
  return name;
}
