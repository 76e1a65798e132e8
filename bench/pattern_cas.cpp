// Writes PATTERN_CAS of SIZE data bytes to FILE, for bench/compare.sh.
//
//   pattern_cas SIZE FILE
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bench/pattern_cas.h"
#include "format/tape_layout.h"

// Exit status 2 means a bad command line, 1 a file that could not be written.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pattern_cas SIZE FILE\n");
    return 2;
  }
  char* end = nullptr;
  unsigned long size = std::strtoul(argv[1], &end, 10);
  // With no digits end stays at the start, and trailing text stops it early, so "x" and "12x" are
  // both refused.
  if (end == argv[1] || *end != '\0' || size > MAX_TAPE_DATA) {
    std::fprintf(stderr, "pattern_cas: SIZE is 0 to %u\n", unsigned{MAX_TAPE_DATA});
    return 2;
  }
  auto cas = PATTERN_CAS(size);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(cas.data()), static_cast<std::streamsize>(cas.size()));
  // A failed open also leaves the stream failed, so it is reported here too.
  if (!out) {
    std::fprintf(stderr, "pattern_cas: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
