// A live input of several channels, read once as it comes: each channel is
// read at once, and the report follows one of them. A live report cannot
// take a part back once it is shown, so channels are not merged as a
// recording's are: until one channel closes a file intact, none is shown,
// each channel's files and unreadable blocks held (their places only); the
// first to close one intact is followed from then on, what it held handed
// over first, and the others are read no further, the work dropping back to
// one channel's. A silent channel, or one of noise, so adds nothing to the
// report, and a channel that reads the tape only in part does not take the
// place of one that reads it whole. Where a channel holds kHeldFiles files,
// or kHeldBlocks unreadable blocks, with none intact, or the input ends
// first, the channel that read most head blocks is followed (then most
// files, then the first).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "scan/run/scanner.h"

namespace tapescan {

// What a channel may hold while no channel is followed: a few files, and
// the places of unreadable blocks, in bounded memory.
inline constexpr std::size_t kHeldFiles = 4;
inline constexpr std::size_t kHeldBlocks = 4096;

class ChannelFollower {
 public:
  // OPTIONS's hooks have what the channel followed reads; ON_FOLLOW is told
  // which channel (from 0) is followed, before any hook has it, where one
  // found a file. Reads up to kChannelsRead channels of FORMAT.
  ChannelFollower(const SourceFormat& format, const ScanOptions& options,
                  std::function<void(unsigned)> on_follow);
  ChannelFollower(const ChannelFollower&) = delete;  // its scanners' hooks point to it
  ChannelFollower& operator=(const ChannelFollower&) = delete;
  // Frames with the format's channels interleaved; any count, also 0.
  void push(std::span<const float> frames);
  // The end of the input: the result of the channel followed.
  ScanResult finish();

 private:
  struct Channel {
    std::optional<Scanner> scanner;
    std::vector<std::variant<TapeFile, TapeBlock>> held;  // in the order read
    std::size_t files = 0, heads = 0, blocks = 0;         // held
  };
  void on_file(unsigned channel, TapeFile& f);
  void on_stray(unsigned channel, const TapeBlock& b);
  // Where a channel holds all it may: the best channel followed.
  void held(const Channel& c);
  // FOUND_FILE: ON_FOLLOW told.
  void follow(unsigned channel, bool found_file);
  unsigned best() const;

  ScanOptions options_;
  std::function<void(unsigned)> on_follow_;
  std::vector<Channel> channels_;
  std::optional<unsigned> followed_;
};

}  // namespace tapescan
