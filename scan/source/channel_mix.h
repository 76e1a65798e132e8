// Several channels of a recording heard as one. A tape captured on two
// channels that each read it only in part is often read whole from their
// sum: the signal adds where the noise of each channel does not. Each
// channel is weighted by a sign: +1 as it is, -1 inverted (a deck or cable
// that swaps one channel's polarity would otherwise cancel the tape in the
// sum), 0 left out. The mix is the mean of the channels taken, so that it
// keeps their level.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "scan/source/sample_source.h"

namespace tapescan {

// One sign per channel of a recording: 1, -1 (inverted) or 0 (left out).
using ChannelSigns = std::vector<int>;

// FRAMES (channels interleaved, one sign each) mixed into OUT, one sample a
// frame; OUT holds at least a sample for every whole frame.
void mix_frames(std::span<const float> frames, const ChannelSigns& signs, std::span<float> out);

// SOURCE's frames mixed into one channel by SIGNS; a source of one channel,
// read again, from anywhere and as often as SOURCE can be. Only a fixed
// buffer is held, whatever the channel count.
class MixedSamples : public SampleSource {
 public:
  MixedSamples(std::unique_ptr<SampleSource> source, ChannelSigns signs);

  const SourceFormat& format() const override { return format_; }
  std::size_t read(std::span<float> out) override;
  HeaderCheck header_check() const override { return source_->header_check(); }
  bool rereadable() const override { return source_->rereadable(); }
  bool rewind() override { return source_->rewind(); }
  std::uint64_t frames() const override { return source_->frames(); }
  std::unique_ptr<SampleSource> reader_at(std::uint64_t frame) const override;

 private:
  std::unique_ptr<SampleSource> source_;
  ChannelSigns signs_;
  SourceFormat format_;
  std::vector<float> frames_;  // read from the source, all channels
};

}  // namespace tapescan
