// The runtime-error stop: the one way the program ends on a failure it does
// not report through MSG.
#pragma once

#include <cerrno>

// Error numbers of the stop.
inline constexpr int ERR_SHORT_READ = 100;
inline constexpr int ERR_SHORT_WRITE = 101;
inline constexpr int ERR_NOT_OPEN = 103;
inline constexpr int ERR_NO_BUFFER = 203;
inline constexpr int ERR_OVERFLOW = 215;

// The error number for an operating-system error code.
int ERRNO_CODE(int E);

// Writes pending samples, reports "Runtime error N at $XXXXXXXX" with the call
// chain to standard error and ends the process with status N. Nothing is
// closed or completed.
[[noreturn]] void RUNTIME_ERROR(int N);

// RUNTIME_ERROR with the number for the current errno.
[[noreturn]] void OS_ERROR();

// Ends the run at once with STATUS, after writing out pending samples and
// giving back reserved space; nothing is closed or completed.
[[noreturn]] void END_RUN(int STATUS);

// Makes every failed allocation, of a buffer or of anything else, a stop
// with error 203 instead of an exception nobody catches.
void INSTALL_HEAP_STOP();
