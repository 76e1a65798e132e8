// A live input of several channels, read once as it comes: each channel is
// read at once, and the report follows one of them. Until a channel closes
// a file, none is reported; the first to close one is followed from then
// on, the unreadable blocks it met before handed over first, and the others
// are read no further: a live report cannot take a part back once it is
// shown, so that channels are not merged as a recording's are, and the
// work drops back to one channel's. A silent channel, or one of noise, so
// adds nothing to the report. Where no channel closes a file, the first is
// followed at the end, its unreadable blocks then handed over.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "scan/run/scanner.h"

namespace tapescan {

class ChannelFollower {
 public:
  // OPTIONS's hooks have what the channel followed reads; ON_FOLLOW is told
  // which channel (from 0) closed a file first, before any hook has it.
  // Reads up to kChannelsRead channels of FORMAT.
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
    std::vector<TapeBlock> held;  // unreadable blocks before any channel was followed
  };
  // ON_FOLLOW told where FOLLOWED closed a file.
  void follow(unsigned channel, bool closed_file);

  ScanOptions options_;
  std::function<void(unsigned)> on_follow_;
  std::vector<Channel> channels_;
  std::optional<unsigned> followed_;
};

}  // namespace tapescan
