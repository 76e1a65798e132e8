// Files for tests: a temporary directory that cleans up after itself, whole
// files read and written, and the disk space a file holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

// The whole file; empty when it cannot be read.
std::vector<unsigned char> READ_FILE(const std::filesystem::path& P);
void WRITE_FILE(const std::filesystem::path& P, const std::vector<unsigned char>& BYTES);

// The disk space a file holds, in bytes, and whether that is no more than its
// own bytes in whole blocks: nothing reserved past its end is left behind.
std::uint64_t ALLOCATED_BYTES(const std::filesystem::path& P);
bool HOLDS_NO_SPACE_PAST_END(const std::filesystem::path& P);
