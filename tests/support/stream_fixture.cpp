/*
 * Points OUTFILE at a new file before a test and closes it afterwards, and reads the results back
 * from disk, with or without a flush first. SetUp also clears the global counters.
 */
#include "tests/support/stream_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/run_state.h"

namespace tapescan::test {

void StreamTest::SetUp() {
  FILE_ASSIGN(INFILE, "");
  FILE_ASSIGN(OUTFILE, (dir_ / "out.raw").string());
  ASSERT_TRUE(FILE_CREATE(OUTFILE, INFILE));
  WRTCNT = 0;
  PERR = 0;
  CCRC = 0;
}

void StreamTest::TearDown() {
  if (OUTFILE.FD >= 0) FILE_CLOSE(OUTFILE);
}

std::vector<unsigned char> StreamTest::samples() {
  FILE_FLUSH(OUTFILE);
  return on_disk();
}

std::vector<unsigned char> StreamTest::on_disk() {
  return read_file(dir_ / "out.raw");
}

std::string StreamTest::console_of(const std::function<void()>& writers) {
  auto path = dir_ / "console.txt";
  int saved = ::dup(STDOUT_FILENO);
  // Descriptor 1 itself is redirected, so text that a writer leaves in a user-space buffer misses
  // the capture.
  int console = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(console, STDOUT_FILENO);
  ::close(console);
  writers();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  auto bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

}  // namespace tapescan::test
