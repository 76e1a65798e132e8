/*
 * Thin helpers over the filesystem: a failed mkdtemp or stat throws, while whole-file reads and
 * writes report no stream error to the caller.
 */
#include "tests/support/files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tapescan::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tapetone-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so path_ is taken from the pattern only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Without the owner's rights on the directory its entries could not be removed. Errors are
  // dropped, since a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::vector<unsigned char> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& p, const std::vector<unsigned char>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::uint64_t allocated_bytes(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  // st_blocks counts units of 512 bytes, whatever the filesystem's block size.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

bool holds_no_space_past_end(const std::filesystem::path& p) {
  constexpr std::uint64_t kBlock = 4096;
  constexpr std::uint64_t kSlack = 64 * 1024;  // far below any reserve worth making
  std::uint64_t size = std::filesystem::file_size(p);
  // The size is rounded up to whole blocks: 5000 bytes become 8192, so up to 73728 allocated bytes
  // pass.
  return allocated_bytes(p) <= (size + kBlock - 1) / kBlock * kBlock + kSlack;
}

}  // namespace tapescan::test
