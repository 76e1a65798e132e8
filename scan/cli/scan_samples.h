// A recording read from a source to its end, and a second time where the
// options call for it. A file or memory is read on threads where the
// machine has more than one core and they can be started. Where another
// reader can start anywhere in it (samples stored as they are), it is cut
// into segments, whose crossings are found on up to four threads at once,
// and decoded in order on the caller's. Where it can only be read through
// (MP3, Vorbis, Opus), the frames are read and low-passed on one thread,
// band-filtered on a second, their crossings found on a third, and decoded
// on the caller's, each a few blocks ahead of the next. Either reading is
// the same as through a Scanner's PUSH, which a pipe or standard input is
// read by.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "scan/merge/channel_takes.h"
#include "scan/run/scanner.h"
#include "scan/source/sample_source.h"

namespace tapescan {

// Samples asked of a source at a time, all channels together: a fixed
// budget, however many channels a header announces.
inline constexpr std::size_t kReadSamples = 65536;

// How a recording is cut into segments: of READS reads each, each read from
// warm_up_seconds before its start, for its filters to settle. Tests cut
// finer.
struct Segments {
  std::size_t reads = 2;
  double warm_up_seconds = 0.1;
  // Threads that find segments' crossings, at most; fewer where the machine
  // has fewer cores.
  unsigned workers = 4;
};

// Throws ScanError when the recording cannot be read, or has no channel
// OPTIONS.CHANNEL.
ScanResult scan_samples(SampleSource& source, const ScanOptions& options = {},
                        const Segments& plan = {});

// Every channel of a recording (up to kChannelsRead), two at a time, each
// read as scan_samples reads one, on its threads; those kept and their
// mix, where they fall short, as scan/merge/channel_takes.h has them.
// SOURCE: the recording, from its start; AGAIN: the recording opened anew,
// for each further reading. OPTIONS as for scan_samples, save that the files
// go to no hook: they are judged once the channels are merged.
std::vector<ChannelReading> scan_channels(
    SampleSource& source, const std::function<std::unique_ptr<SampleSource>()>& again,
    const ScanOptions& options);

// A live input read once as it comes, on every channel, the hooks following
// one of them (scan/run/channel_follower.h): ON_FOLLOW is told which.
ScanResult follow_channels(SampleSource& source, const ScanOptions& options,
                           std::function<void(unsigned)> on_follow);

}  // namespace tapescan
