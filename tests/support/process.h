// Runs a built program as a child process and collects what it leaves: its
// exit status, standard output and standard error. A child still running at
// its deadline is killed, so a hang fails the one test instead of stalling
// the whole run. Tools the tests take from the system are found and run alike.
#pragma once

#include <sys/resource.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct RunOptions {
  std::optional<std::string> STDIN;  // text fed to standard input; none: /dev/null
  // Standard input fed as a live source gives it, in place of STDIN: each
  // piece written whole, then PAUSE before the next.
  std::vector<std::string> STDIN_PIECES;
  std::chrono::milliseconds PAUSE{0};
  // Sent once the child has taken in every piece (its pipe is empty) and a
  // PAUSE has passed; standard input then stays open until the child ends.
  std::optional<int> SIGNAL;
  // Or sent the moment anything is created in this directory: a writer
  // caught in the act.
  std::filesystem::path SIGNAL_ON_CREATE_IN;
  // Or sent once standard output, a pipe of 4 KiB left unread until then,
  // holds at least this many bytes and a PAUSE has passed: the child blocked
  // writing the rest. It is read to the end after.
  std::size_t SIGNAL_WHEN_OUT_HOLDS = 0;
  // Standard input left open once every piece is fed, until the child ends,
  // as a live source leaves it.
  bool STDIN_LEFT_OPEN = false;
  bool CLOSE_STDIN = false;
  bool CLOSE_STDOUT = false;
  std::optional<std::string> STDOUT_PATH;  // standard output into this file
  bool STDOUT_READER_GONE = false;         // standard output a pipe nobody reads any more
  std::filesystem::path CWD;               // empty: the test's own
  // RLIMIT_FSIZE of the child alone, in bytes; the test process keeps its own.
  std::optional<rlim_t> FILE_SIZE_LIMIT;
  std::chrono::seconds DEADLINE{60};
  // The program's peak resident memory measured (RunResult::PEAK_RSS_KIB),
  // through a launcher of its own; not with SIGNAL, which would reach the
  // launcher.
  bool PEAK_RSS = false;
};

struct RunResult {
  int STATUS = -1;         // exit status, -1 when killed by a signal
  int SIGNAL = 0;          // the signal that ended it, 0 when it exited
  bool TIMED_OUT = false;  // killed at its deadline (the test has already failed)
  // The program's peak resident memory, where RunOptions::PEAK_RSS asks
  // for it; 0 otherwise.
  long PEAK_RSS_KIB = 0;
  std::vector<std::size_t> OUT_AT_PIECE;  // bytes of OUT read when each piece began
  std::string OUT;
  std::string ERR;
};

RunResult RUN_PROGRAM(const std::string& EXE, const std::vector<std::string>& ARGS,
                      const RunOptions& OPTIONS = {});

// A program found on PATH, as the tests run tools (sox, opusenc); the
// test fails when it is not installed.
std::string TOOL(const std::string& NAME);
// TOOL NAME run in DIR with ARGS; the test fails when it does. True when it ran well.
bool RUN_TOOL(const std::filesystem::path& DIR, const std::string& NAME,
              const std::vector<std::string>& ARGS);

// The converter and the scanner, as built.
const std::string& TAPETONE();
const std::string& TAPESCAN();
const std::string& TAPEPLAY();
