// Linux and glibc: fallocate, backtrace and the linker's bounds of the code.
#include <execinfo.h>
#include <fcntl.h>

#include <array>
#include <csignal>
#include <cstdint>

#include "base/platform.h"

// Start and end of the program's own code, from the linker. Code locations
// are offsets from the start, so they are the same in every run and can be
// looked up in the executable (addr2line -e tapetone 0xOFFSET).
extern "C" const char __executable_start;
extern "C" const char __etext;

bool RESERVE_SPACE(int FD, std::int64_t FROM, std::int64_t LENGTH) {
  return ::fallocate(FD, FALLOC_FL_KEEP_SIZE, FROM, LENGTH) == 0;
}

int CALL_CHAIN(std::span<void*> FRAMES) {
  return ::backtrace(FRAMES.data(), static_cast<int>(FRAMES.size()));
}

void PREPARE_CALL_CHAIN() {
  // backtrace loads its unwinder on first use, which allocates.
  std::array<void*, 1> warm_up{};
  ::backtrace(warm_up.data(), 1);
}

bool IN_PROGRAM(const void* ADDRESS) {
  auto* p = static_cast<const char*>(ADDRESS);
  return p > &__executable_start && p <= &__etext;
}

std::uint32_t CODE_LOCATION(const void* ADDRESS) {
  // A return address points after its call; one byte back is the call itself.
  auto offset = reinterpret_cast<std::uintptr_t>(ADDRESS) - 1 -
                reinterpret_cast<std::uintptr_t>(&__executable_start);
  return static_cast<std::uint32_t>(offset);
}

void WRITE_FAILURES_AS_ERRORS() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}
