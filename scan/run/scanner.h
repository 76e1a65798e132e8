// A recording scanned: samples pushed in blocks of any size as they come
// (from a file, memory, the browser's decoder or a live input), or the
// crossings found in them elsewhere, decoded and parsed into tape files,
// each handed over the moment it closes; from a recording that can be read
// again, once it has been read, so that a second reading can stand in for a
// file the first fell short on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "scan/decode/pulse_decoder.h"
#include "scan/dsp/click_filter.h"
#include "scan/run/scan_options.h"
#include "scan/source/sample_source.h"
#include "scan/tape/tape_parser.h"

namespace tapescan {

// One channel of frames with their channels interleaved, handed on in
// blocks of a few thousand samples; a single channel as it lies.
class ChannelPicker {
 public:
  ChannelPicker(unsigned channels, unsigned channel);
  // TAKE has each block in turn, and returns false to stop.
  template <class Take>
  void each(std::span<const float> frames_in, Take&& take) {
    if (channels_ == 1) {
      take(frames_in);
      return;
    }
    const std::size_t frames = frames_in.size() / channels_;
    for (std::size_t done = 0; done < frames;) {
      const std::size_t n = std::min(picked_.size(), frames - done);
      for (std::size_t i = 0; i < n; ++i)
        picked_[i] = frames_in[(done + i) * channels_ + channel_];
      if (!take(std::span<const float>(picked_.data(), n))) return;
      done += n;
    }
  }

 private:
  std::size_t channels_, channel_;
  std::vector<float> picked_;
};

class Scanner {
 public:
  // Throws ScanError when FORMAT has no channel OPTIONS.CHANNEL.
  Scanner(const SourceFormat& format, const ScanOptions& options);
  // Frames with the format's channels interleaved; any count, also 0.
  void push(std::span<const float> frames);
  // Instead of PUSH: the crossings of FRAMES more frames, as a CrossingFinder
  // of the format's rate and OPTIONS.low_pass found them in OPTIONS.CHANNEL
  // (on another thread), each stretch it gave, the last after its end.
  void push_found(const Crossings& stretch, std::uint64_t frames);
  // The end of the recording: a block still being read is cut short.
  ScanResult finish();

 private:
  SourceFormat format_;
  TapeParser parser_;
  ClickFilter clicks_;
  CrossingFinder finder_;
  PulseDecoder decoder_;
  ChannelPicker picker_;
  bool found_elsewhere_ = false;
  std::uint64_t frames_ = 0;
};

// A recording read once, and a second time where OPTIONS.second_reading
// calls for it: its frames pushed, AGAIN asked at their end, all of them
// pushed once more from the first where it says so, then FINISH. With the
// second reading allowed, OPTIONS.on_file has each file at FINISH.
class Readings {
 public:
  // Throws ScanError when FORMAT has no channel OPTIONS.CHANNEL.
  Readings(const SourceFormat& format, const ScanOptions& options);
  void push(std::span<const float> frames) { scanner_->push(frames); }
  // Or the crossings found elsewhere, as Scanner::push_found has them, with
  // the low-pass of the reading under way.
  void push_found(const Crossings& stretch, std::uint64_t frames) {
    scanner_->push_found(stretch, frames);
  }
  LowPass::Shape low_pass() const { return low_pass_; }
  // The end of the first reading: true when a file was not read intact, or
  // a block not at all, and the recording is to be pushed once more.
  bool again();
  // The end of the last reading.
  ScanResult finish();

 private:
  SourceFormat format_;
  ScanOptions options_;
  bool second_allowed_;
  LowPass::Shape low_pass_;
  std::optional<Scanner> scanner_;
  std::optional<ScanResult> first_;
};

}  // namespace tapescan
