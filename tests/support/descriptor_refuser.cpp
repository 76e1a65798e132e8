// Preloaded into a program a test runs (LD_PRELOAD): fcntl(F_DUPFD_CLOEXEC)
// makes the first TAPETONE_DUPS_ALLOWED duplicates (none where it is unset)
// and refuses the rest with EMFILE, as a process out of descriptors does.
// Every other command goes through.
#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

std::atomic<int> made{0};

using Fcntl = int (*)(int, int, ...);

int fcntl(const char* name, int fd, int cmd, long arg) {
  if (cmd == F_DUPFD_CLOEXEC) {
    const char* allowed = std::getenv("TAPETONE_DUPS_ALLOWED");
    if (made.fetch_add(1) >= (allowed != nullptr ? std::atoi(allowed) : 0)) {
      errno = EMFILE;
      return -1;
    }
  }
  const auto real = reinterpret_cast<Fcntl>(::dlsym(RTLD_NEXT, name));
  return real(fd, cmd, arg);
}

}  // namespace

// Every command's argument fits a long: an int, a pointer, or none.
extern "C" int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  const long arg = va_arg(args, long);
  va_end(args);
  return fcntl("fcntl", fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  const long arg = va_arg(args, long);
  va_end(args);
  return fcntl("fcntl64", fd, cmd, arg);
}
