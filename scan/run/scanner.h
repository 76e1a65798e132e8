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
#include "scan/run/scan_options.h"
#include "scan/source/sample_source.h"
#include "scan/tape/tape_parser.h"

// One channel of frames with their channels interleaved, handed on in
// blocks of a few thousand samples; a single channel as it lies.
class ChannelPicker {
 public:
  ChannelPicker(unsigned CHANNELS, unsigned CHANNEL);
  // TAKE has each block in turn, and returns false to stop.
  template <class Take>
  void EACH(std::span<const float> FRAMES, Take&& TAKE) {
    if (channels_ == 1) {
      TAKE(FRAMES);
      return;
    }
    const std::size_t frames = FRAMES.size() / channels_;
    for (std::size_t done = 0; done < frames;) {
      const std::size_t n = std::min(picked_.size(), frames - done);
      for (std::size_t i = 0; i < n; ++i)
        picked_[i] = FRAMES[(done + i) * channels_ + channel_];
      if (!TAKE(std::span<const float>(picked_.data(), n))) return;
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
  Scanner(const SourceFormat& FORMAT, const ScanOptions& OPTIONS);
  // Frames with the format's channels interleaved; any count, also 0.
  void PUSH(std::span<const float> FRAMES);
  // Instead of PUSH: the crossings of FRAMES more frames, as a CrossingFinder
  // of the format's rate and OPTIONS.LOW_PASS found them in OPTIONS.CHANNEL
  // (on another thread), each stretch it gave, the last after its end.
  void PUSH_FOUND(const Crossings& STRETCH, std::uint64_t FRAMES);
  // The end of the recording: a block still being read is cut short.
  ScanResult FINISH();

 private:
  SourceFormat format_;
  TapeParser parser_;
  CrossingFinder finder_;
  PulseDecoder decoder_;
  ChannelPicker picker_;
  bool found_elsewhere_ = false;
  std::uint64_t frames_ = 0;
};

// A recording read once, and a second time where OPTIONS.SECOND_READING
// calls for it: its frames pushed, AGAIN asked at their end, all of them
// pushed once more from the first where it says so, then FINISH. With the
// second reading allowed, OPTIONS.ON_FILE has each file at FINISH.
class Readings {
 public:
  // Throws ScanError when FORMAT has no channel OPTIONS.CHANNEL.
  Readings(const SourceFormat& FORMAT, const ScanOptions& OPTIONS);
  void PUSH(std::span<const float> FRAMES) { scanner_->PUSH(FRAMES); }
  // Or the crossings found elsewhere, as Scanner::PUSH_FOUND has them, with
  // the low-pass of the reading under way.
  void PUSH_FOUND(const Crossings& STRETCH, std::uint64_t FRAMES) {
    scanner_->PUSH_FOUND(STRETCH, FRAMES);
  }
  LowPass::Shape LOW_PASS() const { return low_pass_; }
  // The end of the first reading: true when a file was not read intact, or
  // a block not at all, and the recording is to be pushed once more.
  bool AGAIN();
  // The end of the last reading.
  ScanResult FINISH();

 private:
  SourceFormat format_;
  ScanOptions options_;
  bool second_allowed_;
  LowPass::Shape low_pass_;
  std::optional<Scanner> scanner_;
  std::optional<ScanResult> first_;
};
