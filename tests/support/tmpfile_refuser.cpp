// Preloaded into a program a test runs (LD_PRELOAD): open refuses O_TMPFILE
// with EOPNOTSUPP, as a file system without unnamed files does; every other
// open goes through.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

using Open = int (*)(const char*, int, ...);

int open(const char* name, const char* path, int flags, va_list mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, name));
  return (flags & O_CREAT) != 0 ? real(path, flags, va_arg(mode, int)) : real(path, flags);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list mode;
  va_start(mode, flags);
  int fd = open("open", path, flags, mode);
  va_end(mode);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list mode;
  va_start(mode, flags);
  int fd = open("open64", path, flags, mode);
  va_end(mode);
  return fd;
}
