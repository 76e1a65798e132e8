#include "base/runtime_error.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

#include "base/platform.h"
#include "base/run_state.h"

namespace {

constexpr int CHAIN_MAX = 9;  // callers listed after the failed test

// The report is built in a fixed buffer: the stop allocates nothing, so it
// works when memory has run out, too.
class Report {
 public:
  void ADD(std::string_view S) {
    std::size_t n = std::min(S.size(), text_.size() - size_);
    std::copy_n(S.data(), n, text_.data() + size_);
    size_ += n;
  }
  void ADD_DECIMAL(int V) {
    std::array<char, 12> digits{};
    char* end = std::to_chars(digits.data(), digits.data() + digits.size(), V).ptr;
    ADD(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
  }
  void ADD_LOCATION(void* RETURN_ADDRESS) {
    std::array<char, 8> digits{};
    std::uint32_t value = CODE_LOCATION(RETURN_ADDRESS);
    for (std::size_t i = digits.size(); i-- > 0; value >>= 4)
      digits[i] = "0123456789ABCDEF"[value & 15];
    ADD(std::string_view(digits.data(), digits.size()));
  }
  std::string_view TEXT() const { return {text_.data(), size_}; }

 private:
  std::array<char, 512> text_{};  // the longest report takes about 160
  std::size_t size_ = 0;
};

void WRITE_STDERR(std::string_view S) {
  std::size_t done = 0;
  while (done < S.size()) {
    ssize_t n = ::write(STDERR_FILENO, S.data() + done, S.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] __attribute__((noinline)) void STOP(int N, void* FAILED_AT) {
  // Whatever was produced before the failure reaches the file first, as if
  // every pulse had been written on its own; a failure of that write is
  // the one reported.
  if (int flush_error = FILE_FLUSH_FOR_STOP(OUTFILE); flush_error != 0) N = flush_error;

  std::array<void*, 64> frames{};
  int count = CALL_CHAIN(frames);
  // The chain starts at the routine that failed: skip this module's frames.
  int first = 0;
  while (first < count && frames[static_cast<std::size_t>(first)] != FAILED_AT)
    ++first;

  Report report;
  report.ADD("Runtime error ");
  report.ADD_DECIMAL(N);
  report.ADD(" at $");
  report.ADD_LOCATION(FAILED_AT);
  report.ADD("\r\n  $");
  report.ADD_LOCATION(FAILED_AT);
  report.ADD("\r\n");
  int listed = 0;
  for (int i = first + 1; i < count && listed < CHAIN_MAX; ++i) {
    void* caller = frames[static_cast<std::size_t>(i)];
    if (!IN_PROGRAM(caller)) continue;
    report.ADD("  $");
    report.ADD_LOCATION(caller);
    report.ADD("\r\n");
    ++listed;
  }
  report.ADD("\r\n");
  WRITE_STDERR(report.TEXT());
  ::_exit(N);
}

}  // namespace

int ERRNO_CODE(int E) {
  switch (E) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EPIPE:
      return ERR_SHORT_WRITE;
    case EBADF:
      return ERR_NOT_OPEN;
    case EPERM:  // 1 is the status of a reported failure; keep them apart
      return EACCES;
    default:
      return E > 0 && E < 256 ? E : EIO;
  }
}

__attribute__((noinline)) void RUNTIME_ERROR(int N) {
  STOP(N, __builtin_return_address(0));
}

__attribute__((noinline)) void OS_ERROR() {
  STOP(ERRNO_CODE(errno), __builtin_return_address(0));
}

namespace {

// The new handler: reports the allocation's caller in the program, the
// first return address into it past operator new in the C++ library.
__attribute__((noinline)) void HEAP_OVERFLOW() {
  std::array<void*, 16> frames{};
  int count = CALL_CHAIN(frames);
  void* caller = count > 1 ? frames[1] : __builtin_return_address(0);
  for (int i = 2; i < count; ++i) {
    if (IN_PROGRAM(frames[static_cast<std::size_t>(i)]) &&
        !IN_PROGRAM(frames[static_cast<std::size_t>(i - 1)])) {
      caller = frames[static_cast<std::size_t>(i)];
      break;
    }
  }
  STOP(ERR_NO_BUFFER, caller);
}

}  // namespace

void END_RUN(int STATUS) {
  FILE_FLUSH(OUTFILE);
  FILE_TRIM(OUTFILE);
  std::exit(STATUS);
}

void INSTALL_HEAP_STOP() {
  PREPARE_CALL_CHAIN();
  std::set_new_handler(HEAP_OVERFLOW);
}
