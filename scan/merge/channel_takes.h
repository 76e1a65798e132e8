// The channels of one recording read as takes of one tape. A stereo capture
// may carry the tape on the left, on the right or on both (a mono cable in
// a stereo jack, a stereo deck), each channel damaged elsewhere, or with
// opposite polarities. Each channel is read (up to kChannelsRead of them);
// those that found a file are kept, so that a silent channel, or one of
// noise, adds nothing to the report; where none found one, the first is
// kept, as a reading of it alone has it. A file whose head block a channel
// did not read, where another channel read that file whole, goes: a merge
// would leave it an incomplete file of its own. Where several are kept and
// their files do not merge intact, their mix is read as one more take, each
// channel with the polarity its blocks came in, so that opposite polarities
// add rather than cancel. A third reading of every recording would cost half
// as much again as its two channels; the mix is read only where they fall
// short.
//
// EveryChannel reads them all from samples pushed as they come (the
// browser's decoder): each channel on a scanner of its own, as many
// readings as its channels and their mix ask for. tapescan reads a file's
// channels two at a time, on its threads (scan/cli/scan_samples.h
// scan_channels), with the same choices.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "scan/run/scanner.h"
#include "scan/source/channel_mix.h"

namespace tapescan {

// One reading of a recording: one of its channels, or a mix of them.
struct ChannelReading {
  unsigned channel = 0;
  ChannelSigns mix;  // empty: CHANNEL alone
  ScanResult result;
  PeriodHistogram histogram;  // its own, where the options ask for one
};

// Of READINGS (each channel's, in channel order), those kept, in order.
void keep_carrying(std::vector<ChannelReading>& readings);

// Where the channels KEPT, of a recording of CHANNELS channels, do not
// merge intact: the signs of their mix, each channel's by the polarity of
// its blocks against the first's.
std::optional<ChannelSigns> mix_wanted(std::span<ChannelReading> kept, unsigned channels);

// The histograms of READINGS added to SUM: the periods of the channels kept.
void add_histograms(PeriodHistogram& sum, std::span<const ChannelReading> readings);

// Every channel of samples pushed as they come, read as above. OPTIONS as
// for Readings, save that the files go to no hook: they are judged once
// the channels are merged.
class EveryChannel {
 public:
  EveryChannel(const SourceFormat& format, const ScanOptions& options);
  // Frames with the format's channels interleaved; any count, also 0.
  void push(std::span<const float> frames);
  // The end of a reading of the recording: true when it is to be pushed once
  // more (a channel's second reading, or the mix).
  bool again();
  // After the last reading: the readings kept, each channel's with its own
  // histogram, and the mix last where it found a file.
  std::vector<ChannelReading> finish();

 private:
  // A reading under way, and the histogram its scanner fills.
  struct Channel {
    ChannelReading reading;
    std::optional<Readings> readings;
  };
  void add(unsigned channel, ChannelSigns mix);
  // Each channel's reading done: those kept into done_, the mix begun where
  // it is wanted.
  bool channels_done();

  SourceFormat format_;
  ScanOptions options_;
  std::deque<Channel> reading_;  // a deque: each histogram stays where its scanner fills it
  std::vector<ChannelReading> done_;
  bool mix_begun_ = false;
  std::vector<float> mixed_;
};

}  // namespace tapescan
