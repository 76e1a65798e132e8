#include "scan/run/channel_follower.h"

#include <algorithm>
#include <utility>

namespace tapescan {

ChannelFollower::ChannelFollower(const SourceFormat& format, const ScanOptions& options,
                                 std::function<void(unsigned)> on_follow)
    : options_(options),
      on_follow_(std::move(on_follow)),
      channels_(std::min(std::max(format.channels, 1u), kChannelsRead)) {
  for (unsigned c = 0; c < channels_.size(); ++c) {
    ScanOptions one = options;
    one.channel = c;
    one.second_reading = false;  // read once, as it comes
    one.on_file = [this, c](TapeFile& f) {
      if (!followed_) follow(c, true);
      if (followed_ == c && options_.on_file) options_.on_file(f);
    };
    // A block's steps have the channel followed, once there is one.
    const auto followed = [this, c] { return followed_ == c; };
    const TapeParser::Steps& steps = options_.steps;
    if (steps.on_block)
      one.steps.on_block = [followed, &steps](const BlockStart& b) {
        if (followed()) steps.on_block(b);
      };
    if (steps.on_head)
      one.steps.on_head = [followed, &steps](const TapeFile& f) {
        if (followed()) steps.on_head(f);
      };
    if (steps.on_sector)
      one.steps.on_sector = [followed, &steps](const TapeBlock& b, const SectorInfo& s) {
        if (followed()) steps.on_sector(b, s);
      };
    one.steps.on_stray = [this, c](const TapeBlock& b) {
      if (!followed_) {
        // Its place is all a report shows of it.
        TapeBlock& held = channels_[c].held.emplace_back();
        held.kind = b.kind;
        held.start = b.start;
        held.end = b.end;
      } else if (followed_ == c && options_.steps.on_stray) {
        options_.steps.on_stray(b);
      }
    };
    channels_[c].scanner.emplace(format, one);
  }
}

void ChannelFollower::follow(unsigned channel, bool closed_file) {
  followed_ = channel;
  if (closed_file && on_follow_) on_follow_(channel);
  if (options_.steps.on_stray)
    for (const TapeBlock& b : channels_[channel].held)
      options_.steps.on_stray(b);
  for (Channel& c : channels_)
    std::vector<TapeBlock>().swap(c.held);
}

void ChannelFollower::push(std::span<const float> frames) {
  for (unsigned c = 0; c < channels_.size(); ++c) {
    if (followed_ && followed_ != c) continue;
    channels_[c].scanner->push(frames);
  }
  // The channels not followed are read no further.
  if (followed_)
    for (unsigned c = 0; c < channels_.size(); ++c)
      if (c != followed_) channels_[c].scanner.reset();
}

ScanResult ChannelFollower::finish() {
  if (followed_) return channels_[*followed_].scanner->finish();
  ScanResult first;
  for (unsigned c = 0; c < channels_.size(); ++c) {
    ScanResult result = channels_[c].scanner->finish();
    channels_[c].scanner.reset();
    if (followed_) return result;  // its last block closed a file
    if (c == 0) first = std::move(result);
  }
  follow(0, false);
  return first;
}

}  // namespace tapescan
