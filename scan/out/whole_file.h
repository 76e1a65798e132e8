// Files written whole or not at all. The bytes go to a file without a name
// (O_TMPFILE), which is given its name only once complete, so that a write
// cut short leaves nothing behind, whatever ends the program, SIGKILL
// included. Where the file system has no unnamed files, a temporary file
// named .tapescan-XXXXXX in the same directory is written instead and
// renamed once complete; a signal that ends the program removes it first
// (remove_unfinished). Nothing already at a name (a symbolic link, a hard
// link, a FIFO) is ever written through: the name is replaced, or left alone
// and the next tried. A file gets the mode a plain creation gives it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tapescan {

// Every byte to FD, however often a signal interrupts the write; false, with
// errno set, when it cannot be done.
bool write_all(int fd, std::span<const std::uint8_t> bytes);
std::span<const std::uint8_t> bytes_of(std::string_view text);

// The names a file may take: NEXT gives one name after the other, tried in
// turn until one is free (never the same twice unless REPLACE), or, with
// REPLACE, the first in place of whatever has it.
struct Naming {
  std::function<std::string()> next;
  bool replace = false;
};

// BYTES as a file in DIR (empty: the working directory) under the first name
// NAMING lets it take: the name taken. Throws ScanError "cannot write
// DIR/NAME: reason" (NAME the first name tried) where it cannot be written.
std::string write_whole_file(const std::filesystem::path& dir, std::span<const std::uint8_t> bytes,
                             const Naming& naming);

// The temporary file being written, where a named one had to be, removed;
// safe in a signal handler.
void remove_unfinished();

}  // namespace tapescan
