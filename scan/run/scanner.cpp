/*
 * Carries samples from frames to tape files: the picked channel goes through clicks_ and finder_,
 * whose crossings decoder_ reads into parser_. Each feed of the finder is followed by a read of
 * what it found. Readings runs up to two Scanners one after the other, keeping the first one's
 * result in first_ until finish combines them.
 */
#include "scan/run/scanner.h"

#include <algorithm>
#include <vector>

#include "scan/run/second_reading.h"

namespace tapescan {

namespace {

// Samples of one channel handed on at a time.
constexpr std::size_t kPickSamples = 16384;

// Channels count from 0 here but from 1 in the message: channel 2 of a stereo file gives "no
// channel 3: the file has 2".
const SourceFormat& checked(const SourceFormat& format, unsigned channel) {
  if (channel >= format.channels) {
    throw ScanError("no channel " + std::to_string(channel + 1) + ": the file has " +
                    std::to_string(format.channels));
  }
  return format;
}

}  // namespace

ChannelPicker::ChannelPicker(unsigned channels, unsigned channel)
    : channels_(channels), channel_(channel) {
  // With several channels the buffer must not be empty, or the loop in each would never advance.
  if (channels > 1) picked_.resize(kPickSamples);
}

Scanner::Scanner(const SourceFormat& format, const ScanOptions& options)
    : format_(checked(format, options.channel)),
      parser_(options.on_file, options.steps, options.keep, options.repair, options.detail),
      clicks_(format.rate),
      finder_(format.rate, options.low_pass),
      decoder_(format.rate, parser_, options.histogram, options.weigh_samples),
      picker_(format.channels, options.channel) {}

void Scanner::push(std::span<const float> frames) {
  frames_ += frames.size() / format_.channels;
  picker_.each(frames, [this](std::span<const float> samples) {
    finder_.feed(clicks_.push(samples));
    decoder_.read(finder_.found());
    return true;
  });
}

void Scanner::push_found(const Crossings& stretch, std::uint64_t frames) {
  found_elsewhere_ = true;
  frames_ += frames;
  decoder_.read(stretch);
}

ScanResult Scanner::finish() {
  // Crossings found elsewhere did not pass through clicks_ and finder_, so these have no tail to
  // flush.
  if (!found_elsewhere_) {
    finder_.feed(clicks_.finish());
    decoder_.read(finder_.found());
    finder_.finish();
    decoder_.read(finder_.found());
  }
  decoder_.finish();
  parser_.finish();
  ScanResult result{format_, frames_, parser_.take_files(), parser_.take_stray()};
  result.echoes = parser_.take_echoes();
  return result;
}

Readings::Readings(const SourceFormat& format, const ScanOptions& options)
    : format_(format),
      options_(options),
      second_allowed_(second_reading_allowed(options, format.rate)),
      low_pass_(options.low_pass) {
  ScanOptions first = options;
  // Held back: a second reading may stand in for a file.
  if (second_allowed_) first.on_file = {};
  scanner_.emplace(format_, first);
}

// Once this returns false with a second reading allowed, scanner_ is empty: nothing more may be
// pushed, and only finish may follow.
bool Readings::again() {
  if (!second_allowed_ || first_) return false;
  first_ = scanner_->finish();
  scanner_.reset();
  if (!fell_short(*first_)) return false;
  const ScanOptions second = second_reading_options(options_);
  low_pass_ = second.low_pass;
  scanner_.emplace(format_, second);
  return true;
}

ScanResult Readings::finish() {
  ScanResult result;
  if (!first_) {
    result = scanner_->finish();
  } else {
    result = std::move(*first_);
    // scanner_ is empty here when the first reading did not fall short.
    if (scanner_) take_second_reading(result, scanner_->finish().files);
  }
  scanner_.reset();
  if (second_allowed_ && options_.on_file) {
    for (TapeFile& f : result.files)
      options_.on_file(f);
  }
  return result;
}

}  // namespace tapescan
