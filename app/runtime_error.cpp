#include "app/runtime_error.h"

#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

#include "app/run_state.h"

// Start and end of the program's own code, from the linker. Code locations
// are reported as offsets from the start, so they are the same in every run
// and can be looked up in the executable (addr2line -e tapetone 0xOFFSET).
extern "C" const char __executable_start;
extern "C" const char __etext;

namespace {

constexpr int CHAIN_MAX = 9;  // callers listed after the failed test

std::string LOCATION(void* RETURN_ADDRESS) {
  // A return address points after its call; one byte back is the call itself.
  auto offset = reinterpret_cast<std::uintptr_t>(RETURN_ADDRESS) - 1 -
                reinterpret_cast<std::uintptr_t>(&__executable_start);
  auto value = static_cast<std::uint32_t>(offset);
  std::string digits(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4)
    digits[static_cast<std::size_t>(i)] = "0123456789ABCDEF"[value & 15];
  return digits;
}

bool IN_PROGRAM(void* ADDRESS) {
  auto* p = static_cast<const char*>(ADDRESS);
  return p > &__executable_start && p <= &__etext;
}

void WRITE_STDERR(const std::string& S) {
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
  int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  // The chain starts at the routine that failed: skip this module's frames.
  int first = 0;
  while (first < count && frames[static_cast<std::size_t>(first)] != FAILED_AT)
    ++first;

  std::string location = LOCATION(FAILED_AT);
  std::string report = "Runtime error " + std::to_string(N) + " at $" + location + "\r\n";
  report += "  $" + location + "\r\n";
  int listed = 0;
  for (int i = first + 1; i < count && listed < CHAIN_MAX; ++i) {
    void* caller = frames[static_cast<std::size_t>(i)];
    if (!IN_PROGRAM(caller)) continue;
    report += "  $" + LOCATION(caller) + "\r\n";
    ++listed;
  }
  report += "\r\n";
  WRITE_STDERR(report);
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
