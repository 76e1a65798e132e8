// What the run needs of the operating system and the C++ library beyond plain
// POSIX files: space reserved ahead of a file's end, the chain of calls for
// the stop's report, write failures that come back as errors instead of
// signals, and memory that is not cleared before it is filled. Each
// routine means the same on every target; one that a target cannot do
// reports that it did nothing, and the run goes on without it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

// Reserves disk space for LENGTH bytes from FROM without changing the file's
// size. False where it cannot (no support, no room): only an aid.
bool RESERVE_SPACE(int FD, std::int64_t FROM, std::int64_t LENGTH);

// Return addresses of the calls under way, innermost first, into FRAMES;
// returns how many. 0 where the target cannot tell.
int CALL_CHAIN(std::span<void*> FRAMES);
// Loads what CALL_CHAIN needs while memory is still there.
void PREPARE_CALL_CHAIN();
// True for an address inside the program's own code.
bool IN_PROGRAM(const void* ADDRESS);
// A code address as a value that is the same in every run of the program.
std::uint32_t CODE_LOCATION(const void* ADDRESS);

// A write to a pipe whose reader has gone, or past the file size limit,
// fails with its error instead of ending the process by a signal.
void WRITE_FAILURES_AS_ERRORS();

// A T on the heap, its contents not cleared first: what
// std::make_unique_for_overwrite gives, where the C++ library has it.
template <class T>
std::unique_ptr<T> MAKE_UNCLEARED() {
#if defined(__cpp_lib_smart_ptr_for_overwrite)
  return std::make_unique_for_overwrite<T>();
#else
  return std::unique_ptr<T>(new T);  // default-initialised, the same thing
#endif
}
