#include "scan/source/sample_source.h"

#include <algorithm>

std::size_t MemorySamples::READ(std::span<float> OUT) {
  std::size_t channels = CHANNELS();
  std::size_t frames = std::min(OUT.size() / channels, (samples_.size() - at_) / channels);
  std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(at_), frames * channels, OUT.begin());
  at_ += frames * channels;
  return frames;
}

std::unique_ptr<SampleSource> MemorySamples::READER_AT(std::uint64_t FRAME) const {
  auto reader = std::make_unique<MemorySamples>(samples_, format_);
  reader->at_ = std::min(samples_.size(), static_cast<std::size_t>(FRAME) * CHANNELS());
  return reader;
}
