/*
 * Reads whole frames from memory, and makes further readers over the same samples, each with its
 * own position.
 */
#include "scan/source/sample_source.h"

#include <algorithm>

namespace tapescan {

std::size_t MemorySamples::read(std::span<float> out) {
  const std::size_t width = channels();
  std::size_t frames = std::min(out.size() / width, (samples_.size() - at_) / width);
  std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(at_), frames * width, out.begin());
  at_ += frames * width;
  return frames;
}

std::unique_ptr<SampleSource> MemorySamples::reader_at(std::uint64_t frame) const {
  auto reader = std::make_unique<MemorySamples>(samples_, format_);
  // Frame 10 of a 4-frame stereo recording gives min(8, 20) = 8, so the first read returns 0.
  reader->at_ = std::min(samples_.size(), static_cast<std::size_t>(frame) * channels());
  return reader;
}

}  // namespace tapescan
