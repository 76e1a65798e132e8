/*
 * Gives tests a scratch directory tied to an object's lifetime, whole-file reads and writes, and a
 * check of allocated disk space against file length.
 */
#include "tests/support/files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tapetone-test-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern itself, so path_ can be set only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Owner rights come back first, since remove_all cannot empty a directory it may not write to;
  // errors are dropped because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::vector<unsigned char> READ_FILE(const std::filesystem::path& P) {
  std::ifstream in(P, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WRITE_FILE(const std::filesystem::path& P, const std::vector<unsigned char>& BYTES) {
  std::ofstream out(P, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(BYTES.data()),
            static_cast<std::streamsize>(BYTES.size()));
}

std::uint64_t ALLOCATED_BYTES(const std::filesystem::path& P) {
  struct stat st {};
  if (::stat(P.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + P.string());
  // On Linux st_blocks counts 512-byte units, whatever the file system's block size.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

bool HOLDS_NO_SPACE_PAST_END(const std::filesystem::path& P) {
  constexpr std::uint64_t BLOCK = 4096;
  constexpr std::uint64_t SLACK = 64 * 1024;  // far below any reserve worth making
  std::uint64_t size = std::filesystem::file_size(P);
  // The size rounds up to whole blocks: 5000 bytes allow 8192 + 65536 = 73728.
  return ALLOCATED_BYTES(P) <= (size + BLOCK - 1) / BLOCK * BLOCK + SLACK;
}
