// Where the scanner's samples come from: an audio file read by the program,
// memory in tests and fuzzing, or the browser's own decoder. The scanner asks
// for blocks of frames and picks its channel itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "scan/source/scan_error.h"

struct SourceFormat {
  std::uint32_t RATE = 0;
  unsigned CHANNELS = 1;
  std::string DESCRIPTION;  // how the samples are stored: "16-bit PCM", ...
  bool LOSSY = false;       // through a codec that keeps the sound, not the waveform
};

// How the end of a recording compares with what its container's header
// announces: known once the last frame has been read.
struct HeaderCheck {
  bool ENDS_EARLY = false;      // the recording ends before its header says
  std::uint64_t ANNOUNCED = 0;  // frames announced; 0 when no size was filled in
  std::string READ_ERROR;       // why the decoder stopped, when it did not reach the end
};

class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual const SourceFormat& FORMAT() const = 0;
  // The next frames, channels interleaved, scaled to -1..1: at most
  // OUT.size() / CHANNELS of them, fewer at the end or when that is all a
  // live input has brought so far, 0 only after the end.
  // Throws ScanError when the recording cannot be read on.
  virtual std::size_t READ(std::span<float> OUT) = 0;
  // After the last READ; a source without a header has nothing to compare.
  virtual HeaderCheck HEADER_CHECK() const { return {}; }
  // Whether the recording can be read a second time from its first frame:
  // not from standard input, a pipe or a live input.
  virtual bool REREADABLE() const { return false; }
  // Back to the first frame, where REREADABLE; false where the recording
  // cannot be positioned after all.
  virtual bool REWIND() { return false; }
  // The frames the recording holds, as far as it can be told before it is
  // read; 0 where that is not known.
  virtual std::uint64_t FRAMES() const { return 0; }
  // Another reader of the same recording, from frame FRAME on, that a
  // thread of its own may read while this one is read: what it gives is
  // what this one gives there. Null where there is none: a pipe, or a lossy
  // codec, whose samples after a seek need not be those it gives when read
  // through.
  virtual std::unique_ptr<SampleSource> READER_AT(std::uint64_t /*FRAME*/) const { return nullptr; }
};

// Samples already in memory, one channel or several interleaved.
class MemorySamples : public SampleSource {
 public:
  MemorySamples(std::span<const float> SAMPLES, SourceFormat FORMAT)
      : samples_(SAMPLES), format_(std::move(FORMAT)) {}
  const SourceFormat& FORMAT() const override { return format_; }
  std::size_t READ(std::span<float> OUT) override;
  bool REREADABLE() const override { return true; }
  bool REWIND() override {
    at_ = 0;
    return true;
  }
  std::uint64_t FRAMES() const override { return samples_.size() / CHANNELS(); }
  std::unique_ptr<SampleSource> READER_AT(std::uint64_t FRAME) const override;

 private:
  std::size_t CHANNELS() const { return std::max(1u, format_.CHANNELS); }
  std::span<const float> samples_;
  SourceFormat format_;
  std::size_t at_ = 0;
};
