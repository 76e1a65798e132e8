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

namespace tapescan {

namespace {

namespace fs = std::filesystem;

// The named temporary file being written, for a signal handler to remove:
// two buffers in turn, so that a handler still reading the last one never
// sees it rewritten. A path too long for them is not marked.
constexpr std::size_t kMarkedMax = 4096;
std::array<std::array<char, kMarkedMax>, 2> marked_paths{};
std::size_t marked_turn = 0;
std::atomic<const char*> marked{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

// PATH marked as the file to remove should a signal end the program, for as
// long as the object lives: marked before it is made, so that no moment is
// left between the two.
class Unfinished {
 public:
  explicit Unfinished(const std::string& path) {
    if (path.size() >= kMarkedMax) return;
    auto& buffer = marked_paths[marked_turn++ % marked_paths.size()];
    std::copy(path.begin(), path.end(), buffer.begin());
    buffer[path.size()] = '\0';
    marked.store(buffer.data());
  }
  ~Unfinished() { marked.store(nullptr); }
  Unfinished(const Unfinished&) = delete;
  Unfinished& operator=(const Unfinished&) = delete;
};

// The name taken, or the one tried when ERROR (an errno) is not 0.
struct Taken {
  std::string name;
  int error = 0;
};

// A temporary name in DIR; a clash is seen when it is taken.
fs::path temporary_name(const fs::path& dir) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string name = ".tapescan-";
  for (int i = 0; i < 6; ++i)
    name += kLetters[random() % kLetters.size()];
  return dir / name;
}

// from renamed to to unless to exists (EEXIST); EINVAL where the system
// cannot do that (a file system without it, or no renameat2 at all).
int rename_new(const std::string& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#else
  (void)from;
  (void)to;
  errno = EINVAL;
  return -1;
#endif
}

// A file in DIR without a name, and the path in /proc that links it in; -1
// where the file system has no such files, or /proc is not there.
int open_unnamed(const fs::path& dir, std::string& proc) {
#ifdef O_TMPFILE
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  proc = "/proc/self/fd/" + std::to_string(fd);
  struct stat st {};
  if (::lstat(proc.c_str(), &st) == 0) return fd;
  ::close(fd);
#else
  (void)dir;
  (void)proc;
#endif
  return -1;
}

// The unnamed file at PROC given the name PATH: 0, or errno (EEXIST where
// PATH is taken).
int link_in(const std::string& proc, const fs::path& path) {
  return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                          : errno;
}

// A link cannot replace a name: the file is linked in under a temporary
// name, which is renamed over PATH.
int link_over(const std::string& proc, const fs::path& dir, const fs::path& path_in) {
  while (true) {
    fs::path temp = temporary_name(dir);
    Unfinished mark(temp);
    int error = link_in(proc, temp);
    if (error == EEXIST) continue;
    if (error != 0) return error;
    if (::rename(temp.c_str(), path_in.c_str()) == 0) return 0;
    error = errno;
    ::unlink(temp.c_str());
    return error;
  }
}

Taken place_unnamed(const std::string& proc, const fs::path& dir, std::string name,
                    const Naming& naming) {
  for (;; name = naming.next()) {
    int error = link_in(proc, dir / name);
    if (error == EEXIST && naming.replace) error = link_over(proc, dir, dir / name);
    if (error != EEXIST || naming.replace) return {name, error};
  }
}

// Where no unnamed file can be had: a named temporary file, renamed into
// place once complete.
Taken place_named(const fs::path& dir, std::span<const std::uint8_t> bytes, std::string name,
                  const Naming& naming) {
  std::string temp;
  std::optional<Unfinished> mark;
  int fd = -1;
  while (fd < 0) {
    temp = temporary_name(dir).string();
    mark.emplace(temp);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return {name, errno};
  }
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  int failure = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return {name, failure};
  }
  for (;; name = naming.next()) {
    fs::path path = dir / name;
    // The name itself is replaced, never what it leads to.
    int moved = naming.replace ? ::rename(temp.c_str(), path.c_str()) : rename_new(temp, path);
    if (moved != 0 && !naming.replace && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: a hard link is just as exclusive.
      moved = ::link(temp.c_str(), path.c_str());
      if (moved == 0) ::unlink(temp.c_str());
    }
    if (moved == 0) return {name, 0};
    int error = errno;
    if (error == EEXIST && !naming.replace) continue;
    ::unlink(temp.c_str());
    return {name, error};
  }
}

}  // namespace

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string write_whole_file(const fs::path& dir, std::span<const std::uint8_t> bytes,
                             const Naming& naming) {
  std::string first = naming.next();
  Taken taken;
  std::string proc;
  if (int fd = open_unnamed(dir, proc); fd >= 0) {
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    taken = ok ? place_unnamed(proc, dir, first, naming) : Taken{first, errno};
    ::close(fd);
  } else {
    taken = place_named(dir, bytes, first, naming);
  }
  if (taken.error == 0) return taken.name;
  throw ScanError("cannot write " + (dir / taken.name).string() + ": " +
                  std::strerror(taken.error));
}

void remove_unfinished() {
  if (const char* path = marked.exchange(nullptr)) ::unlink(path);
}

}  // namespace tapescan
