/*
 * Copies interleaved samples out of memory in whole frames: with 2 channels, room for 5 floats
 * takes 2 frames.
 */
#include "scan/sample_source.h"

#include <algorithm>

std::size_t MemorySamples::READ(std::span<float> OUT) {
  std::size_t channels = std::max(1u, format_.CHANNELS);
  std::size_t frames = std::min(OUT.size() / channels, (samples_.size() - at_) / channels);
  std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(at_), frames * channels, OUT.begin());
  at_ += frames * channels;
  return frames;
}
