// Files for tests: a temporary directory that cleans up after itself, whole
// files read and written, and the disk space a file holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tapescan::test {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::vector<unsigned char> read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::vector<unsigned char>& bytes);

// The disk space a file holds, in bytes, and whether that is no more than its
// own bytes in whole blocks: nothing reserved past its end is left behind.
std::uint64_t allocated_bytes(const std::filesystem::path& p);
bool holds_no_space_past_end(const std::filesystem::path& p);

}  // namespace tapescan::test
