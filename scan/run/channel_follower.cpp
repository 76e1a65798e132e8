/*
 * Runs one Scanner per channel and decides whose findings reach the caller's hooks. Until
 * followed_ is set, on_file and on_stray store what comes in and may trigger follow, which empties
 * the lists; after that the followed channel's items pass straight through and the others' are
 * dropped. followed_ is set once and never cleared. Since these hooks run inside a scanner's push
 * or finish, they destroy no scanner themselves; push does that after its loop.
 */
#include "scan/run/channel_follower.h"

#include <algorithm>
#include <utility>

namespace tapescan {

// The count is clamped to between 1 and kChannelsRead, so a format of 12 channels gets 8 scanners.
ChannelFollower::ChannelFollower(const SourceFormat& format, const ScanOptions& options,
                                 std::function<void(unsigned)> on_follow)
    : options_(options),
      on_follow_(std::move(on_follow)),
      channels_(std::min(std::max(format.channels, 1u), kChannelsRead)) {
  for (unsigned c = 0; c < channels_.size(); ++c) {
    ScanOptions one = options;
    one.channel = c;
    one.second_reading = false;  // read once, as it comes
    one.on_file = [this, c](TapeFile& f) { on_file(c, f); };
    // A block's steps have the channel followed, once there is one.
    const auto followed = [this, c] { return followed_ == c; };
    // Bound to the member, not the parameter: the hooks below keep this reference after the
    // constructor returns.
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
    // Set even where the caller has no such hook, as the blocks count towards kHeldBlocks.
    one.steps.on_stray = [this, c](const TapeBlock& b) { on_stray(c, b); };
    channels_[c].scanner.emplace(format, one);
  }
}

void ChannelFollower::on_file(unsigned channel, TapeFile& f) {
  if (followed_ == channel) {
    if (options_.on_file) options_.on_file(f);
    return;
  }
  if (followed_) return;
  Channel& c = channels_[channel];
  if (f.intact()) {
    follow(channel, true);
    if (options_.on_file) options_.on_file(f);
    return;
  }
  c.held.emplace_back(f);
  ++c.files;
  if (f.head && f.head->complete) ++c.heads;
  held(c);
}

void ChannelFollower::on_stray(unsigned channel, const TapeBlock& b) {
  if (followed_ == channel) {
    if (options_.steps.on_stray) options_.steps.on_stray(b);
    return;
  }
  if (followed_) return;
  // Its place is all a report shows of it.
  Channel& c = channels_[channel];
  TapeBlock& place = std::get<TapeBlock>(c.held.emplace_back(TapeBlock{}));
  place.kind = b.kind;
  place.start = b.start;
  place.end = b.end;
  ++c.blocks;
  held(c);
}

// The best channel need not be the full one: if channel 2 holds four files without a complete head
// and channel 0 one file with one, channel 0 is followed.
void ChannelFollower::held(const Channel& c) {
  if (c.files >= kHeldFiles || c.blocks >= kHeldBlocks) {
    const unsigned b = best();
    follow(b, channels_[b].files > 0);
  }
}

unsigned ChannelFollower::best() const {
  unsigned best = 0;
  for (unsigned c = 1; c < channels_.size(); ++c) {
    const Channel& a = channels_[c];
    const Channel& b = channels_[best];
    if (a.heads > b.heads || (a.heads == b.heads && a.files > b.files)) best = c;
  }
  return best;
}

void ChannelFollower::follow(unsigned channel, bool found_file) {
  followed_ = channel;
  std::vector<std::variant<TapeFile, TapeBlock>> held = std::move(channels_[channel].held);
  // Swapping with an empty vector gives the memory back, which clear() need not do.
  for (Channel& c : channels_)
    std::vector<std::variant<TapeFile, TapeBlock>>().swap(c.held);
  if (found_file && on_follow_) on_follow_(channel);
  for (auto& item : held) {
    if (auto* f = std::get_if<TapeFile>(&item)) {
      if (options_.on_file) options_.on_file(*f);
    } else if (options_.steps.on_stray) {
      options_.steps.on_stray(std::get<TapeBlock>(item));
    }
  }
}

void ChannelFollower::push(std::span<const float> frames) {
  for (unsigned c = 0; c < channels_.size(); ++c) {
    // A channel followed earlier in this loop makes the later ones miss this stretch; one chosen
    // by best may still lie ahead, and gets it now.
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
  // Each channel's last block may close a file yet, and a channel be
  // followed so.
  std::vector<std::optional<ScanResult>> results(channels_.size());
  for (unsigned c = 0; c < channels_.size() && !followed_; ++c)
    results[c] = channels_[c].scanner->finish();
  if (!followed_) {
    const unsigned b = best();
    follow(b, channels_[b].files > 0);
  }
  std::optional<ScanResult>& result = results[*followed_];
  // Empty when a list that filled up during another channel's finish made best choose a channel
  // not yet finished.
  if (!result) result = channels_[*followed_].scanner->finish();
  return std::move(*result);
}

}  // namespace tapescan
