// Where the scanner's samples come from: an audio file read by the program,
// memory in tests and fuzzing, or the browser's own decoder. The scanner asks
// for blocks of frames and picks its channel itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// A recording that cannot be read; the message is one line.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SourceFormat {
  std::uint32_t RATE = 0;
  unsigned CHANNELS = 1;
  std::string DESCRIPTION;  // how the samples are stored: "16-bit PCM", ...
};

class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual const SourceFormat& FORMAT() const = 0;
  // The next frames, channels interleaved, scaled to -1..1: at most
  // OUT.size() / CHANNELS of them, fewer only at the end, 0 after it.
  // Throws InputError when the recording cannot be read on.
  virtual std::size_t READ(std::span<float> OUT) = 0;
};

// Samples already in memory, one channel or several interleaved.
class MemorySamples : public SampleSource {
 public:
  MemorySamples(std::span<const float> SAMPLES, SourceFormat FORMAT)
      : samples_(SAMPLES), format_(std::move(FORMAT)) {}
  const SourceFormat& FORMAT() const override { return format_; }
  std::size_t READ(std::span<float> OUT) override;

 private:
  std::span<const float> samples_;
  SourceFormat format_;
  std::size_t at_ = 0;
};
