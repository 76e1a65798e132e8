/*
 * Averages chosen channels into one, with a sign for each. MixedSamples wraps another source,
 * pulls its frames through a fixed buffer and mixes them straight into the caller's span.
 */
#include "scan/source/channel_mix.h"

#include <algorithm>
#include <utility>

namespace tapescan {

namespace {

// Samples of all channels read from the source at a time.
constexpr std::size_t kMixSamples = 65536;

}  // namespace

void mix_frames(std::span<const float> frames, const ChannelSigns& signs, std::span<float> out) {
  const std::size_t width = signs.size();
  const auto taken = std::count_if(signs.begin(), signs.end(), [](int s) { return s != 0; });
  // Signs {1, -1} give 0.5, so a frame of 0.4 and -0.2 becomes 0.3.
  const float scale = taken > 0 ? 1.0f / static_cast<float>(taken) : 0.0f;
  for (std::size_t i = 0; i < frames.size() / width; ++i) {
    float sum = 0;
    for (std::size_t c = 0; c < width; ++c)
      sum += static_cast<float>(signs[c]) * frames[i * width + c];
    out[i] = sum * scale;
  }
}

MixedSamples::MixedSamples(std::unique_ptr<SampleSource> source, ChannelSigns signs)
    : source_(std::move(source)), signs_(std::move(signs)), format_(source_->format()) {
  // Missing signs count as left out and surplus ones are dropped, so mix_frames finds one per
  // channel.
  signs_.resize(std::max(1u, format_.channels), 0);
  if (std::all_of(signs_.begin(), signs_.end(), [](int s) { return s == 0; }))
    throw ScanError("a mix of no channel");
  format_.channels = 1;
  // Rounded down to whole frames, 65535 samples for 3 channels, but never less than one frame.
  frames_.resize(std::max(kMixSamples, signs_.size()) / signs_.size() * signs_.size());
}

std::size_t MixedSamples::read(std::span<float> out) {
  const std::size_t width = signs_.size();
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t want = std::min(out.size() - done, frames_.size() / width);
    const std::size_t n = source_->read(std::span(frames_).first(want * width));
    mix_frames(std::span(frames_).first(n * width), signs_, out.subspan(done, n));
    done += n;
    // A short read ends the call with what there is, rather than asking a live input for more.
    if (n < want || n == 0) break;
  }
  return done;
}

std::unique_ptr<SampleSource> MixedSamples::reader_at(std::uint64_t frame) const {
  std::unique_ptr<SampleSource> reader = source_->reader_at(frame);
  if (!reader) return nullptr;
  return std::make_unique<MixedSamples>(std::move(reader), signs_);
}

}  // namespace tapescan
