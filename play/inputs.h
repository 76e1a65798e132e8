// What the player is given to play: CAS files, ZIP or tar archives of CAS
// files (their CAS files in archive order), or a CAS file on standard input,
// each read whole, with the tape name it gets and why any is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace play {

inline constexpr std::size_t kTapeNameBytes = 16;

struct CasInput {
  std::string label;  // how messages name it: the path, or ARCHIVE:MEMBER
  std::string name;   // the tape name it is to get, before it is cut to kTapeNameBytes
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> refusal;  // why it cannot be played
};

// The CAS inputs of one command-line FILE ("-": standard input). A file that
// cannot be read, or an archive that holds no CAS file, gives one input that
// is refused.
std::vector<CasInput> read_inputs(const std::string& file);

// The tape name a file gets: its name without directory and extension.
std::string name_from_path(std::string_view path);

// NAME cut to kTapeNameBytes without splitting a UTF-8 character.
std::string cut_name(std::string_view name);

// Why NAME draws a warning (too long, or not printable ASCII), if it does.
std::optional<std::string> name_warning(std::string_view name);

}  // namespace play
