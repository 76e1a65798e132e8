/*
 * Drives a recording from its source through the decoder and parser to a result, once or twice.
 * Scanner picks one channel out of the interleaved frames and feeds it on; Readings owns one
 * Scanner at a time and keeps the first result while a second is made. SCAN_SAMPLES runs the
 * sequence: push everything, ask AGAIN, rewind and push again if told to, then FINISH.
 */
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

// Runs in Scanner's first initializer, so a bad channel throws before the parser or decoder is
// built. A format of 0 channels is refused too, which keeps PUSH from dividing by zero.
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
  // 10000 frames go to the decoder as 4096, 4096 and 1808.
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

Readings::Readings(const SourceFormat& FORMAT, const ScanOptions& OPTIONS)
    : format_(FORMAT),
      options_(OPTIONS),
      second_allowed_(SECOND_READING_ALLOWED(OPTIONS, FORMAT.RATE)) {
  ScanOptions first = OPTIONS;
  // Held back: a second reading may stand in for a file.
  if (second_allowed_) first.ON_FILE = {};
  scanner_.emplace(format_, first);
}

bool Readings::AGAIN() {
  // first_ is set once the first reading has ended, so asking again cannot finish it twice.
  if (!second_allowed_ || first_) return false;
  first_ = scanner_->FINISH();
  scanner_.reset();
  // Returning here leaves scanner_ empty: only FINISH may follow, not PUSH.
  if (!FELL_SHORT(*first_)) return false;
  scanner_.emplace(format_, SECOND_READING_OPTIONS(options_));
  return true;
}

ScanResult Readings::FINISH() {
  ScanResult result;
  if (!first_) {
    result = scanner_->FINISH();
  } else {
    result = std::move(*first_);
    if (scanner_) TAKE_SECOND_READING(result, scanner_->FINISH().FILES);
  }
  scanner_.reset();
  // Only where the hook was held back; otherwise the parser already had it, and each file would be
  // handed over twice.
  if (second_allowed_ && options_.ON_FILE) {
    for (TapeFile& f : result.FILES)
      options_.ON_FILE(f);
  }
  return result;
}

namespace {

void READ_INTO(SampleSource& SOURCE, Readings& READINGS) {
  const SourceFormat& format = SOURCE.FORMAT();
  // At least one frame must fit, or a read would return 0 and pass for the end.
  std::vector<float> frames(std::max<std::size_t>(READ_SAMPLES, format.CHANNELS));
  while (std::size_t n = SOURCE.READ(frames))
    READINGS.PUSH(std::span(frames.data(), n * format.CHANNELS));
}

}  // namespace

ScanResult SCAN_SAMPLES(SampleSource& SOURCE, const ScanOptions& OPTIONS) {
  ScanOptions options = OPTIONS;
  // Settled before Readings is built, as its constructor decides whether to hold back ON_FILE.
  options.SECOND_READING = OPTIONS.SECOND_READING && SOURCE.REREADABLE();
  Readings readings(SOURCE.FORMAT(), options);
  READ_INTO(SOURCE, readings);
  // What the container said of the recording's end, the first time through.
  const HeaderCheck header = SOURCE.HEADER_CHECK();
  if (readings.AGAIN() && SOURCE.REWIND()) READ_INTO(SOURCE, readings);
  ScanResult result = readings.FINISH();
  result.HEADER = header;
  return result;
}
