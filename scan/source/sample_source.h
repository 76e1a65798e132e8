// Where the scanner's samples come from: an audio file read by the program,
// memory in tests and fuzzing, or the browser's own decoder. The scanner asks
// for blocks of frames and picks its channel itself.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "scan/source/scan_error.h"

namespace tapescan {

struct SourceFormat {
  std::uint32_t rate = 0;
  unsigned channels = 1;
  std::string description;  // how the samples are stored: "16-bit PCM", ...
  bool lossy = false;       // through a codec that keeps the sound, not the waveform
};

// Float samples are taken at most this many times full scale: no recording
// is louder, and samples near the float's limit add up to infinity in the
// filters, and infinity less infinity to NaN.
inline constexpr float kMaxFloatSample = 1e6f;

// A float sample as the scanner takes it: bounded, and a NaN (which would
// poison every filter after it) made silence.
inline float bounded_sample(float x) {
  return std::isfinite(x) ? std::clamp(x, -kMaxFloatSample, kMaxFloatSample) : 0.0f;
}

// How the end of a recording compares with what its container's header
// announces: known once the last frame has been read.
struct HeaderCheck {
  bool ends_early = false;      // the recording ends before its header says
  std::uint64_t announced = 0;  // frames announced; 0 when no size was filled in
  std::string read_error;       // why the decoder stopped, when it did not reach the end
};

class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual const SourceFormat& format() const = 0;
  // The next frames, channels interleaved, scaled to -1..1: at most
  // OUT.size() / CHANNELS of them, fewer at the end or when that is all a
  // live input has brought so far, 0 only after the end.
  // Throws ScanError when the recording cannot be read on.
  virtual std::size_t read(std::span<float> out) = 0;
  // After the last READ; a source without a header has nothing to compare.
  virtual HeaderCheck header_check() const { return {}; }
  // Whether the recording can be read a second time from its first frame:
  // not from standard input, a pipe or a live input.
  virtual bool rereadable() const { return false; }
  // Back to the first frame, where REREADABLE; false where the recording
  // cannot be positioned after all.
  virtual bool rewind() { return false; }
  // The frames the recording holds, as far as it can be told before it is
  // read; 0 where that is not known.
  virtual std::uint64_t frames() const { return 0; }
  // Another reader of the same recording, from frame FRAME on, that a
  // thread of its own may read while this one is read: what it gives is
  // what this one gives there. Null where there is none: a pipe, or a lossy
  // codec, whose samples after a seek need not be those it gives when read
  // through.
  virtual std::unique_ptr<SampleSource> reader_at(std::uint64_t /*FRAME*/) const { return nullptr; }
};

// Samples already in memory, one channel or several interleaved.
class MemorySamples : public SampleSource {
 public:
  MemorySamples(std::span<const float> samples, SourceFormat format)
      : samples_(samples), format_(std::move(format)) {}
  const SourceFormat& format() const override { return format_; }
  std::size_t read(std::span<float> out) override;
  bool rereadable() const override { return true; }
  bool rewind() override {
    at_ = 0;
    return true;
  }
  std::uint64_t frames() const override { return samples_.size() / channels(); }
  std::unique_ptr<SampleSource> reader_at(std::uint64_t frame) const override;

 private:
  std::size_t channels() const { return std::max(1u, format_.channels); }
  std::span<const float> samples_;
  SourceFormat format_;
  std::size_t at_ = 0;
};

}  // namespace tapescan
