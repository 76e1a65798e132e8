#include "scan/merge/channel_takes.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "scan/merge/take_merge.h"

namespace tapescan {

namespace {

// Whether a channel's blocks come inverted: those of its first file.
bool read_inverted(const ScanResult& result) {
  for (const TapeFile& f : result.files) {
    if (f.head) return f.head->start.inverted;
    if (f.data) return f.data->start.inverted;
  }
  return false;
}

// The files of READINGS merged: each take's files lent to the merge, not
// copied.
std::vector<MergedFile> merged_readings(std::span<ChannelReading> readings) {
  std::vector<std::vector<TapeFile>> files;
  for (ChannelReading& r : readings)
    files.push_back(std::move(r.result.files));
  std::vector<MergedFile> merged = merge_takes(files);
  for (std::size_t t = 0; t < readings.size(); ++t)
    readings[t].result.files = std::move(files[t]);
  return merged;
}

// A file's first block.
const TapeBlock* first_block(const TapeFile& f) {
  return f.head ? &*f.head : f.data ? &*f.data : nullptr;
}

bool head_read(const TapeFile& f) {
  return f.head && f.head->complete;
}

// How far apart the channels' readings of one block may begin or end their
// lead-in: a few pulses' worth. A channel that lost the start of a lead-in
// in noise still finds its sync where the other channels do.
constexpr double kSamePlaceSeconds = 0.01;

// Whether a channel other than READINGS[R] read, with its head block, a
// file with a block that begins, or has its sync, where F's first block
// does: F is a copy of that file.
bool read_elsewhere(std::span<const ChannelReading> readings, std::size_t r, const TapeFile& f) {
  const TapeBlock* first = first_block(f);
  if (first == nullptr) return false;
  const auto near = [&](const std::optional<TapeBlock>& b, double rate) {
    const auto close_to = [&](SamplePos x, SamplePos y) {
      return std::abs(static_cast<double>(x - y)) < kSamePlaceSeconds * rate;
    };
    return b && (close_to(b->start.lead_start, first->start.lead_start) ||
                 close_to(b->start.sync, first->start.sync));
  };
  for (std::size_t o = 0; o < readings.size(); ++o) {
    if (o == r) continue;
    const double rate = readings[o].result.format.rate;
    for (const TapeFile& g : readings[o].result.files)
      if (head_read(g) && (near(g.head, rate) || near(g.data, rate))) return true;
  }
  return false;
}

}  // namespace

void keep_carrying(std::vector<ChannelReading>& readings) {
  // A file whose head block a channel did not read stands alone in a merge,
  // an incomplete file of its own: where another channel read it with its
  // head block, it goes, as that channel's copy holds all the merge could
  // take from it.
  std::vector<std::vector<bool>> copies(readings.size());
  for (std::size_t r = 0; r < readings.size(); ++r)
    for (const TapeFile& f : readings[r].result.files)
      copies[r].push_back(!head_read(f) && read_elsewhere(readings, r, f));
  for (std::size_t r = 0; r < readings.size(); ++r) {
    std::vector<TapeFile> kept;
    for (std::size_t i = 0; i < copies[r].size(); ++i)
      if (!copies[r][i]) kept.push_back(std::move(readings[r].result.files[i]));
    readings[r].result.files = std::move(kept);
  }
  const auto carrying = [](const ChannelReading& r) { return !r.result.files.empty(); };
  if (std::none_of(readings.begin(), readings.end(), carrying)) {
    readings.resize(std::min<std::size_t>(readings.size(), 1));
    return;
  }
  std::erase_if(readings, [&](const ChannelReading& r) { return !carrying(r); });
}

std::optional<ChannelSigns> mix_wanted(std::span<ChannelReading> kept, unsigned channels) {
  if (kept.size() < 2) return std::nullopt;
  const std::vector<MergedFile> merged = merged_readings(kept);
  if (std::all_of(merged.begin(), merged.end(), [](const MergedFile& m) { return m.intact(); }))
    return std::nullopt;
  ChannelSigns signs(channels, 0);
  const bool inverted = read_inverted(kept.front().result);
  for (const ChannelReading& r : kept)
    signs[r.channel] = read_inverted(r.result) == inverted ? 1 : -1;
  return signs;
}

void add_histograms(PeriodHistogram& sum, std::span<const ChannelReading> readings) {
  for (const ChannelReading& r : readings) {
    for (std::size_t i = 0; i < sum.count.size(); ++i)
      sum.count[i] += r.histogram.count[i];
    sum.unit_us_sum += r.histogram.unit_us_sum;
    sum.blocks += r.histogram.blocks;
  }
}

EveryChannel::EveryChannel(const SourceFormat& format, const ScanOptions& options)
    : format_(format), options_(options) {
  options_.on_file = {};
  if (options_.detail == FileDetail::kReport) options_.detail = FileDetail::kData;
  for (unsigned c = 0; c < std::min(std::max(format.channels, 1u), kChannelsRead); ++c)
    add(c, {});
}

void EveryChannel::add(unsigned channel, ChannelSigns mix) {
  Channel& c = reading_.emplace_back();
  c.reading.channel = channel;
  c.reading.mix = std::move(mix);
  ScanOptions options = options_;
  if (options.histogram != nullptr) options.histogram = &c.reading.histogram;
  SourceFormat format = format_;
  if (c.reading.mix.empty()) {
    options.channel = channel;
  } else {
    options.channel = 0;
    format.channels = 1;
  }
  c.readings.emplace(format, options);
}

void EveryChannel::push(std::span<const float> frames) {
  for (Channel& c : reading_) {
    if (!c.readings) continue;
    if (c.reading.mix.empty()) {
      c.readings->push(frames);
    } else {
      mixed_.resize(frames.size() / c.reading.mix.size());
      mix_frames(frames, c.reading.mix, mixed_);
      c.readings->push(mixed_);
    }
  }
}

bool EveryChannel::again() {
  bool more = false;
  for (Channel& c : reading_) {
    if (!c.readings) continue;
    if (c.readings->again()) {
      more = true;
    } else {
      c.reading.result = c.readings->finish();
      c.readings.reset();
    }
  }
  return more || channels_done();
}

bool EveryChannel::channels_done() {
  if (mix_begun_) return false;
  mix_begun_ = true;
  for (Channel& c : reading_)
    done_.push_back(std::move(c.reading));
  reading_.clear();
  keep_carrying(done_);
  std::optional<ChannelSigns> mix = mix_wanted(done_, std::max(format_.channels, 1u));
  if (!mix) return false;
  add(0, std::move(*mix));
  return true;
}

std::vector<ChannelReading> EveryChannel::finish() {
  for (Channel& c : reading_) {
    if (c.readings) c.reading.result = c.readings->finish();
    c.readings.reset();
  }
  if (!mix_begun_) {
    channels_done();
    reading_.clear();  // a mix can be read only where the recording is pushed again
  }
  for (Channel& c : reading_)
    if (!c.reading.result.files.empty()) done_.push_back(std::move(c.reading));
  reading_.clear();
  for (ChannelReading& r : done_)
    r.result.format = format_;
  return std::move(done_);
}

}  // namespace tapescan
