// Preloaded into a program a test runs (LD_PRELOAD): open refuses O_TMPFILE
// with EOPNOTSUPP, as a file system without unnamed files does; every other
// open goes through.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

using Open = int (*)(const char*, int, ...);

int OPEN(const char* NAME, const char* PATH, int FLAGS, va_list MODE) {
  if ((FLAGS & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, NAME));
  return (FLAGS & O_CREAT) != 0 ? real(PATH, FLAGS, va_arg(MODE, int)) : real(PATH, FLAGS);
}

}  // namespace

extern "C" int open(const char* PATH, int FLAGS, ...) {
  va_list mode;
  va_start(mode, FLAGS);
  int fd = OPEN("open", PATH, FLAGS, mode);
  va_end(mode);
  return fd;
}

extern "C" int open64(const char* PATH, int FLAGS, ...) {
  va_list mode;
  va_start(mode, FLAGS);
  int fd = OPEN("open64", PATH, FLAGS, mode);
  va_end(mode);
  return fd;
}
