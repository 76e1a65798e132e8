// The runtime-error stop: its report on standard error and its status.
#include <gtest/gtest.h>

#include "base/runtime_error.h"
#include "tests/support/bytes.h"
#include "tests/support/cas_builder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/stop_report.h"

using namespace tapescan;
using namespace tapescan::test;

namespace {

// Each case makes one output fail and expects the stop's number as exit status, with the report on
// standard error.
TEST(RuntimeErrorStop, ReportsFailedWritesAndClosedStreams) {
  TempDir dir;
  write_file(dir / "game.cas", make_cas({.data = index_bytes(300)}));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    RunOptions options;
    int n;
  };
  // Linux opens /dev/full like any file but fails each write to it with ENOSPC, so the failure
  // shows at writing, not at opening.
  std::vector<Case> cases = {
      {"WAV on a full device", {"game.cas", "/dev/full"}, {.cwd = dir.path()}, ERR_SHORT_WRITE},
      {"usage to a full console", {}, {.stdout_path = "/dev/full"}, ERR_SHORT_WRITE},
      {"log to a full console",
       {"game.cas", "out.wav"},
       {.stdout_path = "/dev/full", .cwd = dir.path()},
       ERR_SHORT_WRITE},
      {"console closed",
       {"game.cas", "out.wav"},
       {.close_stdout = true, .cwd = dir.path()},
       ERR_NOT_OPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = run_program(tapetone_exe(), c.args, c.options);
    EXPECT_EQ(r.status, c.n);
    EXPECT_TRUE(is_stop_report(r.err, c.n));
    // In the first case the console works, so this also says that no log text comes out when the
    // WAV fails.
    EXPECT_EQ(r.out, "");
  }
}

TEST(RuntimeErrorStop, SameFailureSameLocationsOtherFailureOtherLocation) {
  TempDir dir;
  write_file(dir / "game.cas", make_cas({.data = index_bytes(300)}));
  auto full_wav = [&] {
    return run_program(tapetone_exe(), {"game.cas", "/dev/full"}, {.cwd = dir.path()});
  };
  RunResult first = full_wav();
  // The whole report must repeat, so nothing in it may vary from run to run, such as the address
  // the program is loaded at.
  EXPECT_EQ(first.err, full_wav().err);
  // Without arguments the program prints its usage, so this stop comes from a different write than
  // the WAV's.
  RunResult closed = run_program(tapetone_exe(), {}, {.close_stdout = true});
  // The eight characters after the first "$". Without a "$" the sum wraps to 0 and the report's
  // first eight are taken.
  auto location = [](const std::string& err) { return err.substr(err.find('$') + 1, 8); };
  EXPECT_NE(location(first.err), location(closed.err));
}

// Two causes may share a number, as a full disk and a used-up quota do; EIO and ESPIPE pass
// through unchanged.
TEST(RuntimeErrorStop, OperatingSystemErrorsMapToStopNumbers) {
  EXPECT_EQ(ERRNO_CODE(ENOSPC), ERR_SHORT_WRITE);
  EXPECT_EQ(ERRNO_CODE(EDQUOT), ERR_SHORT_WRITE);
  EXPECT_EQ(ERRNO_CODE(EBADF), ERR_NOT_OPEN);
  EXPECT_EQ(ERRNO_CODE(EPERM), EACCES);  // never 1, the status of a reported failure
  EXPECT_EQ(ERRNO_CODE(EIO), EIO);
  EXPECT_EQ(ERRNO_CODE(ESPIPE), ESPIPE);
}

void* volatile held = nullptr;  // the allocation must not be left out

// Memory running out anywhere is a stop with 203 at the allocation's caller,
// not an exception that ends the process by abort().
TEST(RuntimeErrorStop, AFailedAllocationStopsWithError203) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator reports a failed allocation itself";
#endif
  // Run only in the death test's child process, so the handler it installs does not stay for other
  // tests.
  auto allocate_too_much = [] {
    INSTALL_HEAP_STOP();
    // 2 to the 62nd bytes fits in size_t but is beyond what a process can address, so it fails
    // however much memory is free.
    held = ::operator new (std::size_t{1} << 62);
  };
  EXPECT_EXIT(allocate_too_much(), ::testing::ExitedWithCode(ERR_NO_BUFFER),
              stop_report_start(ERR_NO_BUFFER));
}

}  // namespace
