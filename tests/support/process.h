// Runs the built program as a child process and collects what it leaves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct RunOptions {
  std::optional<std::string> STDIN;  // text fed to standard input; none: /dev/null
  bool CLOSE_STDIN = false;
  bool CLOSE_STDOUT = false;
  std::optional<std::string> STDOUT_PATH;  // standard output into this file
  bool STDOUT_READER_GONE = false;         // standard output a pipe nobody reads any more
  std::filesystem::path CWD;               // empty: the test's own
};

struct RunResult {
  int STATUS = -1;  // exit status, -1 when killed by a signal
  int SIGNAL = 0;   // the signal that ended it, 0 when it exited
  std::string OUT;
  std::string ERR;
};

RunResult RUN_PROGRAM(const std::string& EXE, const std::vector<std::string>& ARGS,
                      const RunOptions& OPTIONS = {});

// The converter and the scanner, as built.
const std::string& TAPETONE();
const std::string& TAPESCAN();

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& NAME) const { return path_ / NAME; }

 private:
  std::filesystem::path path_;
};

std::vector<unsigned char> READ_FILE(const std::filesystem::path& P);

// The disk space a file holds, in bytes, and whether that is no more than its
// own bytes in whole blocks: nothing reserved past its end is left behind.
std::uint64_t ALLOCATED_BYTES(const std::filesystem::path& P);
bool HOLDS_NO_SPACE_PAST_END(const std::filesystem::path& P);
void WRITE_FILE(const std::filesystem::path& P, const std::vector<unsigned char>& BYTES);

// The 32-bit little-endian number at AT.
std::uint32_t LE32(const std::vector<unsigned char>& BYTES, std::size_t AT);

// Lines joined with CR LF, each one ended by it.
std::string CRLF_LINES(const std::vector<std::string>& LINES);
