/*
 * Judges whether a first reading left something to gain, sets up the options for another, and
 * merges the two results. The merge works on overlap along the tape: a file from the second
 * reading displaces what it overlaps, unless an intact file is already there.
 */
#include "scan/run/second_reading.h"

#include <algorithm>

namespace tapescan {

namespace {

// The samples a block or a file covers, from its first lead-in to the end
// of its last byte.
struct Stretch {
  SamplePos from = 0, to = 0;
  // Ends are exclusive: 0..100 and 100..200 do not meet. The empty 0..0 meets nothing that starts
  // at 0 or later.
  bool meets(const Stretch& other) const { return from < other.to && other.from < to; }
};

Stretch stretch_of(const TapeBlock& b) {
  return {b.start.lead_start, b.end};
}

Stretch stretch_of(const TapeFile& f) {
  if (!f.head && !f.data) return {};
  const TapeBlock& first = f.head ? *f.head : *f.data;
  const TapeBlock& last = f.data ? *f.data : *f.head;
  return {first.start.lead_start, last.end};
}

}  // namespace

bool second_reading_allowed(const ScanOptions& options, std::uint32_t rate) {
  return options.second_reading && options.keep && options.low_pass == LowPass::Shape::kTriangle &&
         LowPass::steeper_at(rate);
}

bool fell_short(const ScanResult& first) {
  return !first.stray.empty() || std::any_of(first.files.begin(), first.files.end(),
                                             [](const TapeFile& f) { return !f.intact(); });
}

ScanOptions second_reading_options(const ScanOptions& options) {
  // Built from the defaults, so an option added later stays behind unless copied here.
  ScanOptions second;
  second.channel = options.channel;
  second.repair = options.repair;
  second.detail = options.detail;
  second.low_pass = LowPass::Shape::kSteep;
  second.weigh_samples = true;
  return second;
}

void take_second_reading(ScanResult& first, std::vector<TapeFile> again_in) {
  std::vector<TapeFile>& files = first.files;
  for (TapeFile& again : again_in) {
    if (!again.intact()) continue;
    const Stretch stretch = stretch_of(again);
    const auto shares_tape = [&](const TapeFile& f) { return stretch_of(f).meets(stretch); };
    // Files inserted in earlier rounds count too, so of two overlapping intact files in again_in
    // the first stays.
    if (std::any_of(files.begin(), files.end(),
                    [&](const TapeFile& f) { return shares_tape(f) && f.intact(); })) {
      continue;
    }
    std::erase_if(files, shares_tape);
    std::erase_if(first.stray, [&](const TapeBlock& b) { return stretch_of(b).meets(stretch); });
    again.second_reading = true;
    // Inserting before the first later start keeps tape order without sorting again.
    const auto later = std::find_if(files.begin(), files.end(), [&](const TapeFile& f) {
      return stretch_of(f).from > stretch.from;
    });
    files.insert(later, std::move(again));
  }
}

}  // namespace tapescan
