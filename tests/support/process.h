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

namespace tapescan::test {

struct RunOptions {
  std::optional<std::string> stdin_text;  // text fed to standard input; none: /dev/null
  // Standard input fed as a live source gives it, in place of stdin_text: each
  // piece written whole, then PAUSE before the next.
  std::vector<std::string> stdin_pieces;
  std::chrono::milliseconds pause{0};
  // Sent once the child has taken in every piece (its pipe is empty) and a
  // PAUSE has passed; standard input then stays open until the child ends.
  std::optional<int> signal;
  // Or sent the moment anything is created in this directory: a writer
  // caught in the act.
  std::filesystem::path signal_on_create_in;
  // Or sent once standard output, a pipe of 4 KiB left unread until then,
  // holds at least this many bytes and a PAUSE has passed: the child blocked
  // writing the rest. It is read to the end after.
  std::size_t signal_when_out_holds = 0;
  // Standard input left open once every piece is fed, until the child ends,
  // as a live source leaves it.
  bool stdin_left_open = false;
  bool close_stdin = false;
  bool close_stdout = false;
  std::optional<std::string> stdout_path;  // standard output into this file
  bool stdout_reader_gone = false;         // standard output a pipe nobody reads any more
  std::filesystem::path cwd;               // empty: the test's own
  // RLIMIT_FSIZE of the child alone, in bytes; the test process keeps its own.
  std::optional<rlim_t> file_size_limit;
  std::chrono::seconds deadline{60};
  // The program's peak resident memory measured (RunResult::peak_rss_kib),
  // through a launcher of its own; not with SIGNAL, which would reach the
  // launcher.
  bool peak_rss = false;
};

struct RunResult {
  int status = -1;         // exit status, -1 when killed by a signal
  int signal = 0;          // the signal that ended it, 0 when it exited
  bool timed_out = false;  // killed at its deadline (the test has already failed)
  // The program's peak resident memory, where RunOptions::peak_rss asks
  // for it; 0 otherwise.
  long peak_rss_kib = 0;
  std::vector<std::size_t> out_at_piece;  // bytes of OUT read when each piece began
  std::string out;
  std::string err;
};

RunResult run_program(const std::string& exe, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// A program found on PATH, as the tests run tools (sox, opusenc); the
// test fails when it is not installed.
std::string tool(const std::string& name);
// TOOL NAME run in DIR with ARGS; the test fails when it does. True when it ran well.
bool run_tool(const std::filesystem::path& dir, const std::string& name,
              const std::vector<std::string>& args);

// The converter, the scanner and the player, as built.
const std::string& tapetone_exe();
const std::string& tapescan_exe();
const std::string& tapeplay_exe();

}  // namespace tapescan::test
