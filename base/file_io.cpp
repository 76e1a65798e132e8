#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/platform.h"
#include "base/runtime_error.h"

namespace {

// Files never take descriptors 0 to 2: an error report meant for a closed
// standard error must not land in the WAV file.
constexpr int LOWEST_FILE_FD = 3;

int MOVE_ABOVE_STANDARD_STREAMS(int FD) {
  if (FD < 0 || FD >= LOWEST_FILE_FD) return FD;
  int moved = ::fcntl(FD, F_DUPFD_CLOEXEC, LOWEST_FILE_FD);
  int saved = errno;
  ::close(FD);
  errno = saved;
  return moved;
}

// Writes all of SRC to FD. Returns 0, or the error number of the failure:
// a write that transfers nothing more (a full disk or device) is 101. DONE,
// where given, counts the bytes that did reach FD, also when it fails.
int WRITE_ALL(int FD, const std::uint8_t* SRC, std::size_t SIZE, std::size_t* DONE = nullptr) {
  while (SIZE > 0) {
    ssize_t n = ::write(FD, SRC, SIZE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERRNO_CODE(errno);
    if (n == 0) return ERR_SHORT_WRITE;
    SRC += n;
    SIZE -= static_cast<std::size_t>(n);
    if (DONE != nullptr) *DONE += static_cast<std::size_t>(n);
  }
  return 0;
}

// Same device and inode: the same name, a hard link or a symbolic link.
bool IS_SAME_FILE(const struct stat& ST, const BinaryFile& OTHER) {
  struct stat other {};
  return OTHER.FD >= 0 && ::fstat(OTHER.FD, &other) == 0 && ST.st_dev == other.st_dev &&
         ST.st_ino == other.st_ino;
}

void REQUIRE_OPEN(const BinaryFile& F) {
  if (F.FD < 0) RUNTIME_ERROR(ERR_NOT_OPEN);
}

void WRITE_OR_STOP(int FD, const std::uint8_t* SRC, std::size_t SIZE) {
  if (int error = WRITE_ALL(FD, SRC, SIZE); error != 0) RUNTIME_ERROR(error);
}

// A file grown by hundreds of writes of some tens of KiB (one before every
// console line) costs a file system such as ext4 two to three times one large
// write of the same bytes. Space reserved ahead of the end in large steps,
// the size left as written, takes that cost away; what is left unused is
// given back by FILE_TRIM.
constexpr std::int64_t RESERVE_STEP = 1 << 20;

void RESERVE_AHEAD(BinaryFile& F, std::size_t SIZE) {
  std::int64_t end = F.POSITION + static_cast<std::int64_t>(SIZE);
  if (!F.RESERVING || end <= F.RESERVED_END) return;
  std::int64_t from = std::max(F.POSITION, F.RESERVED_END);
  std::int64_t length = std::max(RESERVE_STEP, end - from);
  // Only an aid: where it fails (no support, no room) the writes go on
  // without it and meet any real failure themselves. A part may have been
  // reserved all the same, so it still counts for the trim.
  F.RESERVED_END = from + length;
  if (!RESERVE_SPACE(F.FD, from, length)) F.RESERVING = false;
}

// WRITE_ALL to F at its position. The position, and with it the end of what
// was written, moves on by the bytes that reached the file, also on failure.
int WRITE_AT_POSITION(BinaryFile& F, const std::uint8_t* SRC, std::size_t SIZE) {
  std::size_t done = 0;
  int error = WRITE_ALL(F.FD, SRC, SIZE, &done);
  F.POSITION += static_cast<std::int64_t>(done);
  F.END = std::max(F.END, F.POSITION);
  return error;
}

void WRITE_TO_FILE(BinaryFile& F, const std::uint8_t* SRC, std::size_t SIZE) {
  RESERVE_AHEAD(F, SIZE);
  if (int error = WRITE_AT_POSITION(F, SRC, SIZE); error != 0) RUNTIME_ERROR(error);
}

// Cutting the file to the end of what was written, by the program's own
// count, frees the blocks reserved past it. Returns 0 or the errno of the
// failure.
int TRIM(BinaryFile& F) {
  if (F.FD < 0 || F.RESERVED_END == 0) return 0;
  F.RESERVING = false;
  F.RESERVED_END = 0;
  return ::ftruncate(F.FD, F.END) == 0 ? 0 : errno;
}

}  // namespace

void FILE_ASSIGN(BinaryFile& F, std::string_view PATH) {
  F.NAME.assign(PATH);
  F.FD = -1;
  F.PENDING.clear();
  F.PENDING_SIZE = 0;
  F.POSITION = 0;
  F.END = 0;
  F.RESERVING = false;
  F.RESERVED_END = 0;
}

bool FILE_OPEN_READ(BinaryFile& F) {
  // An empty name is no name: it does not stand for standard input.
  if (F.NAME.empty()) return false;
  int fd = MOVE_ABOVE_STANDARD_STREAMS(::open(F.NAME.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  F.FD = fd;
  return true;
}

bool FILE_CREATE(BinaryFile& F, const BinaryFile& SOURCE) {
  if (F.NAME.empty()) return false;
  // Opened without truncation first: only once it is known not to be the
  // source file may its contents go.
  int fd =
      MOVE_ABOVE_STANDARD_STREAMS(::open(F.NAME.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || IS_SAME_FILE(st, SOURCE) ||
      (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return false;
  }
  F.FD = fd;
  F.PENDING.assign(WRITE_BUFFER_SIZE, 0);
  F.PENDING_SIZE = 0;
  F.POSITION = 0;
  F.END = 0;
  F.RESERVING = S_ISREG(st.st_mode);
  F.RESERVED_END = 0;
  return true;
}

void FILE_READ(BinaryFile& F, std::span<std::uint8_t> DST) {
  REQUIRE_OPEN(F);
  std::size_t done = 0;
  while (done < DST.size()) {
    ssize_t n = ::read(F.FD, DST.data() + done, DST.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OS_ERROR();
    if (n == 0) RUNTIME_ERROR(ERR_SHORT_READ);
    done += static_cast<std::size_t>(n);
  }
}

void FILE_APPEND_FULL(BinaryFile& F, std::span<const std::uint8_t> SRC) {
  REQUIRE_OPEN(F);
  // A file opened for reading gets its buffer here, to fail on the write.
  if (F.PENDING.size() != WRITE_BUFFER_SIZE) F.PENDING.resize(WRITE_BUFFER_SIZE);
  if (F.PENDING_SIZE + SRC.size() > WRITE_BUFFER_SIZE) FILE_FLUSH(F);
  if (SRC.size() > WRITE_BUFFER_SIZE) {
    WRITE_TO_FILE(F, SRC.data(), SRC.size());
    return;
  }
  std::memcpy(F.PENDING.data() + F.PENDING_SIZE, SRC.data(), SRC.size());
  F.PENDING_SIZE += SRC.size();
}

void FILE_FLUSH(BinaryFile& F) {
  if (F.FD < 0 || F.PENDING_SIZE == 0) return;
  // Taken out of the buffer before the write: if it fails part way, the stop
  // must not hand the part already written to the file a second time.
  std::size_t size = std::exchange(F.PENDING_SIZE, 0);
  WRITE_TO_FILE(F, F.PENDING.data(), size);
}

void FILE_WRITE(BinaryFile& F, std::span<const std::uint8_t> SRC) {
  REQUIRE_OPEN(F);
  FILE_FLUSH(F);
  WRITE_TO_FILE(F, SRC.data(), SRC.size());
}

void FILE_SEEK(BinaryFile& F, std::int64_t OFFSET) {
  REQUIRE_OPEN(F);
  FILE_FLUSH(F);
  if (::lseek(F.FD, static_cast<off_t>(OFFSET), SEEK_SET) < 0) OS_ERROR();
  F.POSITION = OFFSET;
}

void FILE_TRIM(BinaryFile& F) {
  if (int error = TRIM(F); error != 0) RUNTIME_ERROR(ERRNO_CODE(error));
}

void FILE_CLOSE(BinaryFile& F) {
  REQUIRE_OPEN(F);
  FILE_FLUSH(F);
  FILE_TRIM(F);
  int fd = F.FD;
  F.FD = -1;
  if (::close(fd) != 0) OS_ERROR();
}

int FILE_FLUSH_FOR_STOP(BinaryFile& F) {
  if (F.FD < 0) return 0;
  // Tried once, never again from a nested stop.
  std::size_t size = std::exchange(F.PENDING_SIZE, 0);
  int error = size > 0 ? WRITE_AT_POSITION(F, F.PENDING.data(), size) : 0;
  // Reserved space is not data: a failure to give it back does not change
  // what the stop reports.
  TRIM(F);
  return error;
}

void CONSOLE_OPEN() {
  if (::fcntl(STDOUT_FILENO, F_GETFL) < 0) OS_ERROR();
}

void CONSOLE_WRITE(std::string_view S) {
  WRITE_OR_STOP(STDOUT_FILENO, reinterpret_cast<const std::uint8_t*>(S.data()), S.size());
}

void CONSOLE_CLOSE() {
  if (::close(STDOUT_FILENO) != 0) OS_ERROR();
}

bool CONSOLE_READ_BYTE(std::uint8_t& B) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &B, 1);
    if (n == 1) return true;
    if (n == 0) return false;
    if (errno != EINTR) OS_ERROR();
  }
}
