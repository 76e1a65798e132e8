/*
 * Turns one command-line file argument into a list of CasInput records, each either bytes ready to
 * play or a label with the reason for refusal. read_inputs() takes the bytes from standard input
 * or a file and tries them as an archive when they do not start out as a CAS file. Failures travel
 * as refused records, not exceptions, so the caller can report them all before playing. The name
 * functions are separate: they derive, cut and judge the tape name.
 */
#include "play/inputs.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "format/cas_header.h"
#include "render/converter_tape.h"

namespace play {

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveCloser>;

// The last four bytes are compared without regard to case, so "GAME.CAS" passes.
bool has_cas_extension(std::string_view path) {
  if (path.size() < 4) return false;
  std::string ext(path.substr(path.size() - 4));
  for (char& c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".cas";
}

CasInput input(std::string label, std::string_view path, std::vector<std::uint8_t> bytes) {
  CasInput in{std::move(label), name_from_path(path), std::move(bytes), std::nullopt};
  // The check reads in.bytes because the parameter was moved from just above.
  in.refusal = render::cas_refusal(in.bytes);
  return in;
}

CasInput refused(std::string label, std::string why) {
  return {std::move(label), {}, {}, std::move(why)};
}

// Reads until end of input. On failure errno is left for the caller's message.
std::optional<std::vector<std::uint8_t>> read_stream(int fd) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt a read before any byte arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

// The CAS members of an archive in its order; nothing when the bytes are no
// archive libarchive knows.
std::optional<std::vector<CasInput>> archive_members(const std::string& file,
                                                     const std::vector<std::uint8_t>& bytes) {
  // libarchive reads straight from the caller's bytes, which must stay unchanged until this handle
  // is freed.
  Archive a(archive_read_new());
  archive_read_support_filter_all(a.get());
  archive_read_support_format_zip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::nullopt;
  }
  std::vector<CasInput> members;
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    // An entry may have no path name, and a string must not be built from null. The empty path
    // then fails the extension test.
    std::string path = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (archive_entry_filetype(entry) != AE_IFREG || !has_cas_extension(path)) continue;
    std::vector<std::uint8_t> data;
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = ARCHIVE_OK;
    while ((r = archive_read_data_block(a.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      auto* from = static_cast<const std::uint8_t*>(block);
      // Blocks of a sparse member can leave holes, which are filled with zeros: with 100 bytes so
      // far and a block at offset 512, 412 zeros go in first.
      if (static_cast<std::size_t>(offset) > data.size())
        data.resize(static_cast<std::size_t>(offset));
      data.insert(data.end(), from, from + size);
    }
    std::string label = file + ":" + path;
    // One unreadable member is refused by itself, and the loop goes on to the next header.
    if (r != ARCHIVE_EOF) {
      members.push_back(refused(
          label, std::string("cannot be read from the archive: ") + archive_error_string(a.get())));
      continue;
    }
    members.push_back(input(label, path, std::move(data)));
  }
  // With an error and no member found, the bytes count as no archive, and read_inputs() checks
  // them as a CAS file instead.
  if (status != ARCHIVE_EOF && members.empty()) return std::nullopt;
  // Members read before the damage are kept; the extra refused record makes the damage show in the
  // messages and exit status.
  if (status != ARCHIVE_EOF) {
    members.push_back(
        refused(file, std::string("the archive is damaged: ") + archive_error_string(a.get())));
  }
  return members;
}

}  // namespace

std::string name_from_path(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path = path.substr(slash + 1);
  // Only the last extension goes: "a/game.v2.cas" gives "game.v2". A leading dot is kept, so
  // ".cas" stays whole.
  if (auto dot = path.rfind('.'); dot != std::string_view::npos && dot > 0) {
    path = path.substr(0, dot);
  }
  return std::string(path);
}

std::string cut_name(std::string_view name) {
  if (name.size() <= kTapeNameBytes) return std::string(name);
  // name[end] is the first byte dropped. With 15 ASCII letters and a two-byte character, name[16]
  // is a continuation byte, so the cut moves back to 15 and the character goes entirely.
  std::size_t end = kTapeNameBytes;
  // A UTF-8 continuation byte (10xxxxxx) at the cut belongs to the character before it.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
    --end;
  return std::string(name.substr(0, end));
}

std::optional<std::string> name_warning(std::string_view name) {
  if (name.size() > kTapeNameBytes) {
    return "tape name \"" + std::string(name) + "\" is longer than 16 bytes: recorded as \"" +
           cut_name(name) + "\"";
  }
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and caught by the first test; where it
    // is unsigned, the second catches them.
    if (c < 0x20 || c > 0x7E) {
      return "tape name \"" + std::string(name) +
             "\" holds characters outside printable ASCII, which the TVC may show otherwise";
    }
  }
  return std::nullopt;
}

std::vector<CasInput> read_inputs(const std::string& file) {
  std::optional<std::vector<std::uint8_t>> bytes;
  if (file == "-") {
    bytes = read_stream(STDIN_FILENO);
    if (!bytes) return {refused("-", std::string("cannot be read: ") + std::strerror(errno))};
    CasInput in = input("-", "", std::move(*bytes));
    return {in};
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return {refused(file, std::string("cannot be opened: ") + std::strerror(errno))};
  bytes.emplace(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  if (stream.bad()) return {refused(file, std::string("cannot be read: ") + std::strerror(errno))};
  // The emptiness test comes first because an empty file has no byte to look at; it goes on to the
  // CAS check below.
  if (!bytes->empty() && (*bytes)[CAS_AT_ID] != CAS_ID) {
    if (auto members = archive_members(file, *bytes)) {
      if (members->empty()) return {refused(file, "the archive holds no CAS file")};
      return std::move(*members);
    }
  }
  return {input(file, file, std::move(*bytes))};
}

}  // namespace play
