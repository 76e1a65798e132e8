#include "scan/out/whole_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "scan/source/scan_error.h"

namespace {

namespace fs = std::filesystem;

// The named temporary file being written, for a signal handler to remove:
// two buffers in turn, so that a handler still reading the last one never
// sees it rewritten. A path too long for them is not marked.
constexpr std::size_t MARKED_MAX = 4096;
std::array<std::array<char, MARKED_MAX>, 2> marked_paths{};
std::size_t marked_turn = 0;
std::atomic<const char*> marked{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

// PATH marked as the file to remove should a signal end the program, for as
// long as the object lives: marked before it is made, so that no moment is
// left between the two.
class Unfinished {
 public:
  explicit Unfinished(const std::string& PATH) {
    if (PATH.size() >= MARKED_MAX) return;
    auto& buffer = marked_paths[marked_turn++ % marked_paths.size()];
    std::copy(PATH.begin(), PATH.end(), buffer.begin());
    buffer[PATH.size()] = '\0';
    marked.store(buffer.data());
  }
  ~Unfinished() { marked.store(nullptr); }
  Unfinished(const Unfinished&) = delete;
  Unfinished& operator=(const Unfinished&) = delete;
};

// The name taken, or the one tried when ERROR (an errno) is not 0.
struct Taken {
  std::string NAME;
  int ERROR = 0;
};

// A temporary name in DIR; a clash is seen when it is taken.
fs::path TEMPORARY_NAME(const fs::path& DIR) {
  static constexpr std::string_view LETTERS =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string name = ".tapescan-";
  for (int i = 0; i < 6; ++i)
    name += LETTERS[random() % LETTERS.size()];
  return DIR / name;
}

// FROM renamed to TO unless TO exists (EEXIST); EINVAL where the system
// cannot do that (a file system without it, or no renameat2 at all).
int RENAME_NEW(const std::string& FROM, const fs::path& TO) {
#ifdef RENAME_NOREPLACE
  return ::renameat2(AT_FDCWD, FROM.c_str(), AT_FDCWD, TO.c_str(), RENAME_NOREPLACE);
#else
  (void)FROM;
  (void)TO;
  errno = EINVAL;
  return -1;
#endif
}

// A file in DIR without a name, and the path in /proc that links it in; -1
// where the file system has no such files, or /proc is not there.
int OPEN_UNNAMED(const fs::path& DIR, std::string& PROC) {
#ifdef O_TMPFILE
  int fd = ::open(DIR.empty() ? "." : DIR.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  PROC = "/proc/self/fd/" + std::to_string(fd);
  struct stat st {};
  if (::lstat(PROC.c_str(), &st) == 0) return fd;
  ::close(fd);
#else
  (void)DIR;
  (void)PROC;
#endif
  return -1;
}

// The unnamed file at PROC given the name PATH: 0, or errno (EEXIST where
// PATH is taken).
int LINK_IN(const std::string& PROC, const fs::path& PATH) {
  return ::linkat(AT_FDCWD, PROC.c_str(), AT_FDCWD, PATH.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                          : errno;
}

// A link cannot replace a name: the file is linked in under a temporary
// name, which is renamed over PATH.
int LINK_OVER(const std::string& PROC, const fs::path& DIR, const fs::path& PATH) {
  while (true) {
    fs::path temp = TEMPORARY_NAME(DIR);
    Unfinished mark(temp);
    int error = LINK_IN(PROC, temp);
    if (error == EEXIST) continue;
    if (error != 0) return error;
    if (::rename(temp.c_str(), PATH.c_str()) == 0) return 0;
    error = errno;
    ::unlink(temp.c_str());
    return error;
  }
}

Taken PLACE_UNNAMED(const std::string& PROC, const fs::path& DIR, std::string NAME,
                    const Naming& NAMING) {
  for (;; NAME = NAMING.NEXT()) {
    int error = LINK_IN(PROC, DIR / NAME);
    if (error == EEXIST && NAMING.REPLACE) error = LINK_OVER(PROC, DIR, DIR / NAME);
    if (error != EEXIST || NAMING.REPLACE) return {NAME, error};
  }
}

// Where no unnamed file can be had: a named temporary file, renamed into
// place once complete.
Taken PLACE_NAMED(const fs::path& DIR, std::span<const std::uint8_t> BYTES, std::string NAME,
                  const Naming& NAMING) {
  std::string temp;
  std::optional<Unfinished> mark;
  int fd = -1;
  while (fd < 0) {
    temp = TEMPORARY_NAME(DIR).string();
    mark.emplace(temp);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return {NAME, errno};
  }
  bool ok = WRITE_ALL(fd, BYTES) && ::fsync(fd) == 0;
  int failure = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return {NAME, failure};
  }
  for (;; NAME = NAMING.NEXT()) {
    fs::path path = DIR / NAME;
    // The name itself is replaced, never what it leads to.
    int moved = NAMING.REPLACE ? ::rename(temp.c_str(), path.c_str()) : RENAME_NEW(temp, path);
    if (moved != 0 && !NAMING.REPLACE && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
      moved = ::link(temp.c_str(), path.c_str());
      if (moved == 0) ::unlink(temp.c_str());
    }
    if (moved == 0) return {NAME, 0};
    int error = errno;
    if (error == EEXIST && !NAMING.REPLACE) continue;
    ::unlink(temp.c_str());
    return {NAME, error};
  }
}

}  // namespace

bool WRITE_ALL(int FD, std::span<const std::uint8_t> BYTES) {
  while (!BYTES.empty()) {
    ssize_t n = ::write(FD, BYTES.data(), BYTES.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    BYTES = BYTES.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::span<const std::uint8_t> BYTES_OF(std::string_view TEXT) {
  return {reinterpret_cast<const std::uint8_t*>(TEXT.data()), TEXT.size()};
}

std::string WRITE_WHOLE_FILE(const fs::path& DIR, std::span<const std::uint8_t> BYTES,
                             const Naming& NAMING) {
  std::string first = NAMING.NEXT();
  Taken taken;
  std::string proc;
  if (int fd = OPEN_UNNAMED(DIR, proc); fd >= 0) {
    bool ok = WRITE_ALL(fd, BYTES) && ::fsync(fd) == 0;
    taken = ok ? PLACE_UNNAMED(proc, DIR, first, NAMING) : Taken{first, errno};
    ::close(fd);
  } else {
    taken = PLACE_NAMED(DIR, BYTES, first, NAMING);
  }
  if (taken.ERROR == 0) return taken.NAME;
  throw ScanError("cannot write " + (DIR / taken.NAME).string() + ": " +
                  std::strerror(taken.ERROR));
}

void REMOVE_UNFINISHED() {
  if (const char* path = marked.exchange(nullptr)) ::unlink(path);
}
