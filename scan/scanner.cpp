#include "scan/scanner.h"

#include <algorithm>
#include <vector>

#include "scan/second_reading.h"

namespace {

// Samples asked of a source at a time, all channels together: a fixed
// budget, however many channels a header announces.
constexpr std::size_t READ_SAMPLES = 16384;
// Samples of one channel handed to the decoder at a time.
constexpr std::size_t PICK_SAMPLES = 4096;

const SourceFormat& CHECKED(const SourceFormat& FORMAT, unsigned CHANNEL) {
  if (CHANNEL >= FORMAT.CHANNELS) {
    throw InputError("no channel " + std::to_string(CHANNEL + 1) + ": the file has " +
                     std::to_string(FORMAT.CHANNELS));
  }
  return FORMAT;
}

}  // namespace

Scanner::Scanner(const SourceFormat& FORMAT, const ScanOptions& OPTIONS)
    : format_(CHECKED(FORMAT, OPTIONS.CHANNEL)),
      channel_(OPTIONS.CHANNEL),
      parser_(OPTIONS.ON_FILE, OPTIONS.STEPS, OPTIONS.KEEP, OPTIONS.REPAIR),
      decoder_(FORMAT.RATE, parser_, OPTIONS.HISTOGRAM, OPTIONS.LOW_PASS) {
  if (format_.CHANNELS > 1) picked_.resize(PICK_SAMPLES);
}

void Scanner::PUSH(std::span<const float> FRAMES) {
  std::size_t channels = format_.CHANNELS;
  std::size_t frames = FRAMES.size() / channels;
  frames_ += frames;
  if (channels == 1) {
    decoder_.FEED(FRAMES);
    return;
  }
  for (std::size_t done = 0; done < frames;) {
    std::size_t n = std::min(picked_.size(), frames - done);
    for (std::size_t i = 0; i < n; ++i)
      picked_[i] = FRAMES[(done + i) * channels + channel_];
    decoder_.FEED(std::span(picked_.data(), n));
    done += n;
  }
}

ScanResult Scanner::FINISH() {
  decoder_.FINISH();
  parser_.FINISH();
  return {format_, frames_, parser_.TAKE_FILES(), parser_.TAKE_STRAY()};
}

namespace {

ScanResult READ_THROUGH(SampleSource& SOURCE, const ScanOptions& OPTIONS) {
  const SourceFormat& format = SOURCE.FORMAT();
  Scanner scanner(format, OPTIONS);
  std::vector<float> frames(std::max<std::size_t>(READ_SAMPLES, format.CHANNELS));
  while (std::size_t n = SOURCE.READ(frames))
    scanner.PUSH(std::span(frames.data(), n * format.CHANNELS));
  ScanResult result = scanner.FINISH();
  result.HEADER = SOURCE.HEADER_CHECK();
  return result;
}

}  // namespace

ScanResult SCAN_SAMPLES(SampleSource& SOURCE, const ScanOptions& OPTIONS) {
  if (!SOURCE.REREADABLE() || !SECOND_READING_ALLOWED(OPTIONS, SOURCE.FORMAT().RATE)) {
    return READ_THROUGH(SOURCE, OPTIONS);
  }
  ScanOptions first = OPTIONS;
  first.ON_FILE = {};
  ScanResult result = READ_THROUGH(SOURCE, first);
  if (FELL_SHORT(result) && SOURCE.REWIND()) {
    TAKE_SECOND_READING(result, READ_THROUGH(SOURCE, SECOND_READING_OPTIONS(OPTIONS)).FILES);
  }
  if (OPTIONS.ON_FILE) {
    for (TapeFile& f : result.FILES)
      OPTIONS.ON_FILE(f);
  }
  return result;
}
