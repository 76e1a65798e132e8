#include "scan/scanner.h"

#include <algorithm>
#include <vector>

namespace {

// Samples asked of the source at a time, all channels together: a fixed
// budget, however many channels a header announces.
constexpr std::size_t READ_SAMPLES = 16384;

}  // namespace

ScanResult SCAN_SAMPLES(SampleSource& SOURCE, const ScanOptions& OPTIONS) {
  const SourceFormat& format = SOURCE.FORMAT();
  if (OPTIONS.CHANNEL >= format.CHANNELS) {
    throw InputError("no channel " + std::to_string(OPTIONS.CHANNEL + 1) + ": the file has " +
                     std::to_string(format.CHANNELS));
  }
  TapeParser parser(OPTIONS.ON_FILE);
  PulseDecoder decoder(format.RATE, parser, OPTIONS.HISTOGRAM);
  std::size_t channels = format.CHANNELS;
  std::vector<float> frames(std::max(READ_SAMPLES, channels));
  std::vector<float> picked(frames.size() / channels);
  std::uint64_t read = 0;
  while (std::size_t n = SOURCE.READ(frames)) {
    read += n;
    if (channels == 1) {
      decoder.FEED(std::span(frames.data(), n));
      continue;
    }
    for (std::size_t i = 0; i < n; ++i)
      picked[i] = frames[i * channels + OPTIONS.CHANNEL];
    decoder.FEED(std::span(picked.data(), n));
  }
  decoder.FINISH();
  parser.FINISH();
  return {format, read, parser.TAKE_FILES(), parser.TAKE_STRAY()};
}

ScanResult SCAN_RECORDING(ByteSource& SOURCE, const ScanOptions& OPTIONS) {
  WavReader reader(SOURCE);
  return SCAN_SAMPLES(reader, OPTIONS);
}
