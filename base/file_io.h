// Files of the run: the CAS file read, the WAV file written, and the console.
// Every transfer, positioning and close is tested the moment it returns; a
// failure ends the program by the runtime-error stop.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Samples are gathered here and handed to the file in writes of this size.
inline constexpr std::size_t WRITE_BUFFER_SIZE = 64 * 1024;

struct BinaryFile {
  std::string NAME;  // path bound to the file, used whole
  int FD = -1;       // -1 while the file is not open
  // Bytes appended but not yet written: the first PENDING_SIZE of PENDING,
  // which holds WRITE_BUFFER_SIZE bytes once the file is created for writing.
  std::vector<std::uint8_t> PENDING;
  std::size_t PENDING_SIZE = 0;
  std::int64_t POSITION = 0;  // where the next write lands
  std::int64_t END = 0;       // the end of what was written
  // A regular file created for writing gets its disk space reserved ahead of
  // its end, up to RESERVED_END; its size stays what was written.
  bool RESERVING = false;
  std::int64_t RESERVED_END = 0;
};

// Binds a path to the file; nothing is opened.
void FILE_ASSIGN(BinaryFile& F, std::string_view PATH);

// Opens an existing file for reading. Fails (returns false) for a missing or
// unreadable file and for a directory; the caller reports it.
bool FILE_OPEN_READ(BinaryFile& F);

// Creates the file or empties an existing one, for writing. Fails (returns
// false) when it cannot be created, when it is a directory, and when it is
// the very file SOURCE has open, which is then left untouched.
bool FILE_CREATE(BinaryFile& F, const BinaryFile& SOURCE);

// Reads exactly DST.size() bytes; fewer is error 100.
void FILE_READ(BinaryFile& F, std::span<std::uint8_t> DST);

// FILE_APPEND when SRC does not fit in the room left: the pending bytes are
// written first, and SRC goes to the file at once if it is larger than PENDING.
void FILE_APPEND_FULL(BinaryFile& F, std::span<const std::uint8_t> SRC);

// Appends bytes; they reach the file when PENDING is full or FILE_FLUSH runs.
// Inline, as it runs once for every pulse of the recording.
inline void FILE_APPEND(BinaryFile& F, std::span<const std::uint8_t> SRC) {
  if (F.FD >= 0 && SRC.size() <= F.PENDING.size() - F.PENDING_SIZE) {
    std::memcpy(F.PENDING.data() + F.PENDING_SIZE, SRC.data(), SRC.size());
    F.PENDING_SIZE += SRC.size();
    return;
  }
  FILE_APPEND_FULL(F, SRC);
}

// Writes out the pending bytes of F, if it is open.
void FILE_FLUSH(BinaryFile& F);

// Writes bytes at once, after any pending ones.
void FILE_WRITE(BinaryFile& F, std::span<const std::uint8_t> SRC);

// Moves the position to an absolute byte offset, after writing pending bytes.
void FILE_SEEK(BinaryFile& F, std::int64_t OFFSET);

// Gives back the disk space reserved past the end of F; the file stays open.
void FILE_TRIM(BinaryFile& F);

// Writes out pending bytes, gives back reserved space and closes the file.
void FILE_CLOSE(BinaryFile& F);

// For the runtime-error stop: tries once to write out what F still holds, and
// gives back reserved space. Returns 0, or the error number of the failed write.
int FILE_FLUSH_FOR_STOP(BinaryFile& F);

// Console: standard output and standard input.
void CONSOLE_OPEN();
void CONSOLE_WRITE(std::string_view S);
void CONSOLE_CLOSE();
// Reads one byte of standard input; false at its end.
bool CONSOLE_READ_BYTE(std::uint8_t& B);
