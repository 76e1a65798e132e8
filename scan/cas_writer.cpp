#include "scan/cas_writer.h"

#include <fcntl.h>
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
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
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
  return name.empty() ? "untitled" : name;
}

std::optional<std::string> CasDirectory::WRITE(const TapeFile& TAPE_FILE, std::string& ERROR) {
  std::string base = SAFE_NAME(TAPE_FILE.NAME);
  std::vector<std::uint8_t> bytes = MAKE_CAS_FILE(TAPE_FILE);
  for (unsigned n = 1;; ++n) {
    std::string name = base;
    if (n > 1) name.append("-").append(std::to_string(n));
    name.append(".cas");
    if (written_.count(name) != 0) continue;
    std::filesystem::path path = dir_ / name;
    // O_NOFOLLOW: a link in the directory is not a way out of it.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (overwrite_ ? O_TRUNC : O_EXCL);
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      ERROR = "cannot create " + path.string() + ": " + std::strerror(errno);
      return std::nullopt;
    }
    bool ok = WRITE_ALL(fd, bytes);
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      ERROR = "cannot write " + path.string() + ": " + std::strerror(errno);
      return std::nullopt;
    }
    written_.insert(name);
    return name;
  }
}
