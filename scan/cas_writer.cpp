/*
 * Turns a parsed tape file into the bytes of a CAS file and puts them on disk under a name not yet
 * used in this run. The temporary file is given its mode, written, synced and closed before it
 * takes its final name, so that name never shows a half-written file. A loop over numbered
 * suffixes then settles clashes, both with names in the set of those taken and, unless
 * overwriting, with what the directory holds.
 */
#include "scan/cas_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format/cas_header.h"
#include "format/tape_layout.h"

namespace {

bool WRITE_ALL(int FD, const std::vector<std::uint8_t>& BYTES) {
  std::size_t done = 0;
  while (done < BYTES.size()) {
    ssize_t n = ::write(FD, BYTES.data() + done, BYTES.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing sets no errno, so one is set here for the caller to report.
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// FROM renamed to TO unless TO exists (EEXIST); EINVAL where the system
// cannot do that (a file system without it, or no renameat2 at all).
int RENAME_NEW(const std::string& FROM, const std::filesystem::path& TO) {
#ifdef RENAME_NOREPLACE
  return ::renameat2(AT_FDCWD, FROM.c_str(), AT_FDCWD, TO.c_str(), RENAME_NOREPLACE);
#else
  (void)FROM;
  (void)TO;
  errno = EINVAL;
  return -1;
#endif
}

}  // namespace

std::vector<std::uint8_t> MAKE_CAS_FILE(const TapeFile& TAPE_FILE) {
  CasHeader header;
  header.PROTECTION = TAPE_FILE.PROTECTION != NOT_PROTECTED ? CAS_PROTECTED : 0x00;
  // The total counts the header too: 1000 bytes of content give 1144, and the two copies below
  // fill the buffer exactly.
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
    // Dots and slashes go too, so "A/B.C" gives "A_B_C" and the result is always a single path
    // component.
    name.push_back(keep ? c : '_');
  }
  return name.empty() ? "untitled" : name;
}

std::optional<std::string> CasDirectory::WRITE(const TapeFile& TAPE_FILE, std::string& ERROR) {
  std::vector<std::uint8_t> bytes = MAKE_CAS_FILE(TAPE_FILE);
  std::string temp = (dir_ / ".tapescan-XXXXXX").string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    ERROR = "cannot create a file in " + dir_.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // mkstemp makes it private; a CAS file gets what a plain creation would.
  mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0 && WRITE_ALL(fd, bytes) && ::fsync(fd) == 0;
  // Saved at once, since close may change errno; its own failure counts only when all before it
  // succeeded.
  int failure = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    ERROR = "cannot write " + (dir_ / (SAFE_NAME(TAPE_FILE.NAME) + ".cas")).string() + ": " +
            std::strerror(failure);
    return std::nullopt;
  }

  std::string base = SAFE_NAME(TAPE_FILE.NAME);
  for (unsigned n = 1;; ++n) {
    std::string suffix = (n > 1 ? "-" + std::to_string(n) : std::string()) + ".cas";
    // The base is cut, never the suffix: "-12.cas" takes 7 characters and leaves 93 for the base.
    std::string name = base.substr(0, MAX_FILE_NAME - suffix.size()) + suffix;
    // Needed when overwriting too, or a second tape file of the same name would replace the first.
    if (written_.count(name) != 0) continue;
    std::filesystem::path path = dir_ / name;
    // The name itself is replaced, never what it leads to.
    int moved = overwrite_ ? ::rename(temp.c_str(), path.c_str()) : RENAME_NEW(temp, path);
    if (moved != 0 && !overwrite_ && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
      moved = ::link(temp.c_str(), path.c_str());
      if (moved == 0) ::unlink(temp.c_str());
    }
    // From the rename or the link alike; the temporary file is still there for the next number.
    if (moved != 0 && errno == EEXIST) continue;
    if (moved != 0) {
      ERROR = "cannot write " + path.string() + ": " + std::strerror(errno);
      ::unlink(temp.c_str());
      return std::nullopt;
    }
    written_.insert(name);
    return name;
  }
}
