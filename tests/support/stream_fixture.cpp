/*
 * Gives each test an open out.raw in its own directory, with WRTCNT, PERR and CCRC at zero, and
 * reads back what the writers sent there or to standard output.
 */
#include "tests/support/stream_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/run_state.h"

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

std::vector<unsigned char> StreamTest::SAMPLES() {
  // Samples may still be waiting in OUTFILE's buffer; without the flush ON_DISK would miss them.
  FILE_FLUSH(OUTFILE);
  return ON_DISK();
}

std::vector<unsigned char> StreamTest::ON_DISK() {
  return READ_FILE(dir_ / "out.raw");
}

std::string StreamTest::CONSOLE_OF(const std::function<void()>& WRITERS) {
  auto path = dir_ / "console.txt";
  int saved = ::dup(STDOUT_FILENO);
  int console = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(console, STDOUT_FILENO);
  ::close(console);
  WRITERS();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  auto bytes = READ_FILE(path);
  return {bytes.begin(), bytes.end()};
}
