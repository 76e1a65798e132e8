#include "scan/run/scanner.h"

#include <algorithm>
#include <vector>

#include "scan/run/second_reading.h"

namespace {

// Samples of one channel handed on at a time.
constexpr std::size_t PICK_SAMPLES = 16384;

const SourceFormat& CHECKED(const SourceFormat& FORMAT, unsigned CHANNEL) {
  if (CHANNEL >= FORMAT.CHANNELS) {
    throw ScanError("no channel " + std::to_string(CHANNEL + 1) + ": the file has " +
                     std::to_string(FORMAT.CHANNELS));
  }
  return FORMAT;
}

}  // namespace

ChannelPicker::ChannelPicker(unsigned CHANNELS, unsigned CHANNEL)
    : channels_(CHANNELS), channel_(CHANNEL) {
  if (CHANNELS > 1) picked_.resize(PICK_SAMPLES);
}

Scanner::Scanner(const SourceFormat& FORMAT, const ScanOptions& OPTIONS)
    : format_(CHECKED(FORMAT, OPTIONS.CHANNEL)),
      parser_(OPTIONS.ON_FILE, OPTIONS.STEPS, OPTIONS.KEEP, OPTIONS.REPAIR, OPTIONS.DETAIL),
      finder_(FORMAT.RATE, OPTIONS.LOW_PASS),
      decoder_(FORMAT.RATE, parser_, OPTIONS.HISTOGRAM),
      picker_(FORMAT.CHANNELS, OPTIONS.CHANNEL) {}

void Scanner::PUSH(std::span<const float> FRAMES) {
  frames_ += FRAMES.size() / format_.CHANNELS;
  picker_.EACH(FRAMES, [this](std::span<const float> SAMPLES) {
    finder_.FEED(SAMPLES);
    decoder_.READ(finder_.FOUND());
    return true;
  });
}

void Scanner::PUSH_FOUND(const Crossings& STRETCH, std::uint64_t FRAMES) {
  found_elsewhere_ = true;
  frames_ += FRAMES;
  decoder_.READ(STRETCH);
}

ScanResult Scanner::FINISH() {
  if (!found_elsewhere_) {
    finder_.FINISH();
    decoder_.READ(finder_.FOUND());
  }
  decoder_.FINISH();
  parser_.FINISH();
  return {format_, frames_, parser_.TAKE_FILES(), parser_.TAKE_STRAY()};
}

Readings::Readings(const SourceFormat& FORMAT, const ScanOptions& OPTIONS)
    : format_(FORMAT),
      options_(OPTIONS),
      second_allowed_(SECOND_READING_ALLOWED(OPTIONS, FORMAT.RATE)),
      low_pass_(OPTIONS.LOW_PASS) {
  ScanOptions first = OPTIONS;
  // Held back: a second reading may stand in for a file.
  if (second_allowed_) first.ON_FILE = {};
  scanner_.emplace(format_, first);
}

bool Readings::AGAIN() {
  if (!second_allowed_ || first_) return false;
  first_ = scanner_->FINISH();
  scanner_.reset();
  if (!FELL_SHORT(*first_)) return false;
  const ScanOptions second = SECOND_READING_OPTIONS(options_);
  low_pass_ = second.LOW_PASS;
  scanner_.emplace(format_, second);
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
  if (second_allowed_ && options_.ON_FILE) {
    for (TapeFile& f : result.FILES)
      options_.ON_FILE(f);
  }
  return result;
}
