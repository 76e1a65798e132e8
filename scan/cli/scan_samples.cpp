#include "scan/cli/scan_samples.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "scan/dsp/band_filter.h"
#include "scan/dsp/click_filter.h"
#include "scan/dsp/crossing_finder.h"
#include "scan/run/channel_follower.h"
#include "scan/source/channel_mix.h"

namespace tapescan {

namespace {

// Items waiting between two threads, a read's worth (256 KB of samples)
// in each: as fast as four, in less memory. Blocks of a quarter the size
// made the scan a third slower, the threads waiting on each other so much
// more often.
constexpr std::size_t kItemsAhead = 2;

// Items handed from one thread to the next, each item's storage going back
// for the sender to reuse. The sender ends the stream, with the error that
// stopped it or without.
template <class Item>
class Handoff {
 public:
  // ITEM to the receiver once there is room, and a spare one back into it;
  // false when STOP came first.
  bool send(Item& item, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [this] { return ready_.size() < kItemsAhead; })) return false;
    ready_.push_back(std::move(item));
    item = {};
    if (!spare_.empty()) {
      item = std::move(spare_.back());
      spare_.pop_back();
    }
    changed_.notify_all();
    return true;
  }

  void end(std::exception_ptr error = nullptr) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    error_ = error;
    changed_.notify_all();
  }

  // The next item into ITEM, whose storage goes back; false after the last
  // or when STOP came first. Throws what the sender ended with.
  bool receive(Item& item, const std::stop_token& stop = {}) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [this] { return !ready_.empty() || ended_; })) return false;
    if (ready_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    spare_.push_back(std::move(item));
    item = std::move(ready_.front());
    ready_.pop_front();
    changed_.notify_all();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Item> ready_;
  std::vector<Item> spare_;
  bool ended_ = false;
  std::exception_ptr error_;
};

// Each item from IN made into one for OUT by MAKE, until IN ends: the
// loop of a thread between two others. What ended IN, or what MAKE threw,
// ends OUT.
template <class In, class Out, class Make>
void relay(Handoff<In>& in_in, Handoff<Out>& out_in, const std::stop_token& stop, Make&& make) {
  try {
    In in;
    Out out;
    while (in_in.receive(in, stop)) {
      make(in, out);
      if (!out_in.send(out, stop)) return;
    }
    out_in.end();
  } catch (...) {
    out_in.end(std::current_exception());
  }
}

// A block of the channel through the click filter and the low-pass.
struct LowPassed {
  std::vector<float> samples;
  std::uint64_t frames = 0;  // frames of the recording in the block
  bool last = false;         // after the low-pass's FINISH
};

// The block band-filtered, with the output before it that its crossings
// look back on.
struct Filtered {
  std::int64_t base = 0;             // the recording's index of OUTPUT[0]
  std::vector<float> output, peaks;  // what the filter's TAKE gave
  std::uint64_t frames = 0;
  bool last = false;
};

// The crossings of a block, with the samples they lie in: the block's own
// storage, handed on.
struct Found {
  std::int64_t base = 0, end = 0;
  std::vector<float> samples;
  std::vector<Crossing> crossings;
  std::uint64_t frames = 0;
  Crossings view() const { return {base, samples, crossings, end}; }
};

// The band filter's step on a block: what it made, with the output before
// it that the block's crossings look back on.
void filter_block(BandFilter& filter, const LowPassed& in, Filtered& out) {
  if (in.last) {
    filter.finish_low_passed(in.samples);
    out.base = filter.take(out.output, out.peaks, std::numeric_limits<std::int64_t>::max());
  } else {
    filter.push_low_passed(in.samples);
    out.base = filter.take(out.output, out.peaks,
                           CrossingFinder::keeps_from(filter.window(), filter.block()));
  }
  out.frames = in.frames;
  out.last = in.last;
}

// The finder's step: the block's crossings, for a finder whose recording
// began at frame ORIGIN of the whole.
void find_block(CrossingFinder& finder, Filtered& in, Found& out, std::int64_t origin = 0) {
  finder.adopt({in.base, in.output, in.peaks}, in.last);
  const Crossings found = finder.found();
  out.base = found.base + origin;
  out.end = found.end + origin;
  out.crossings.assign(found.found.begin(), found.found.end());
  out.frames = in.frames;
  // The samples go on with their crossings, and the storage that came
  // back with OUT goes back to the filter.
  std::swap(out.samples, in.output);
}

// Samples taken through the click filter and the low-pass at a time: the
// two hold no more than this of a read, on each of the threads they run on.
constexpr std::size_t kFilterSlice = 4096;

// SAMPLES through the click filter and the low-pass: what is ready of them
// into OUT.
void filter_front(ClickFilter& clicks, LowPass& low_pass, std::span<const float> samples,
                  std::vector<float>& out) {
  out.clear();
  // Grown at once: the steps of growing in pieces stay behind on each thread.
  out.reserve(samples.size() + kFilterSlice);
  for (std::size_t at = 0; at < samples.size(); at += kFilterSlice) {
    const std::span<const float> ready =
        low_pass.push(clicks.push(samples.subspan(at, std::min(kFilterSlice, samples.size() - at))));
    out.insert(out.end(), ready.begin(), ready.end());
  }
}

// The recording's last samples through both, into OUT.
void finish_front(ClickFilter& clicks, LowPass& low_pass, std::vector<float>& out) {
  const std::span<const float> ready = low_pass.push(clicks.finish());
  out.assign(ready.begin(), ready.end());
  const std::span<const float> rest = low_pass.finish();
  out.insert(out.end(), rest.begin(), rest.end());
}

// Frames a read asks for: kReadSamples samples of all channels.
std::size_t read_frames(const SourceFormat& format) {
  return std::max<std::size_t>(kReadSamples, format.channels) / format.channels;
}

// The frames a read asks for, and the channel picked from them: a
// thread's, for all it reads.
struct Reads {
  Reads(const SourceFormat& format, unsigned channel)
      : channels(format.channels),
        frames(read_frames(format) * channels),
        picker(channels, channel) {}
  unsigned channels;
  std::vector<float> frames;
  ChannelPicker picker;
  // Up to LIMIT frames of READER, the channel in the blocks a reading from
  // the recording's start has there, each to EACH, which returns false to
  // stop. The frames read: fewer where the recording ended (a read gave
  // none, as it does to the reading from the start), or EACH or STOP
  // stopped it.
  template <class Each>
  std::uint64_t through(SampleSource& reader, std::uint64_t limit, Each&& each,
                        const std::stop_token& stop = {}) {
    std::uint64_t read = 0;
    bool go_on = true;
    while (go_on && read < limit && !stop.stop_requested()) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(frames.size() / channels, limit - read));
      const std::size_t n = reader.read(std::span(frames).first(want * channels));
      picker.each(std::span(frames.data(), n * channels), [&](std::span<const float> samples) {
        go_on = each(samples);
        return go_on;
      });
      read += n;
      if (n == 0) break;
    }
    return read;
  }
};

// A recording's channel read and low-passed on one thread, band-filtered
// on a second, and its crossings found on a third, each a few blocks ahead
// of the next and the caller, who decodes them: a scan's work falls into
// about four equal parts so. The blocks are those Scanner::PUSH cuts the
// recording into, so the crossings are its own. An exception in the caller
// stops the threads at their next block.
class CrossingsAhead {
 public:
  CrossingsAhead(SampleSource& source, unsigned channel, LowPass::Shape low_pass)
      : source_(source),
        channel_(channel),
        clicks_(source.format().rate),
        low_pass_(source.format().rate, low_pass),
        filter_(source.format().rate, low_pass),
        finder_(source.format().rate, low_pass),
        finding_([this](const std::stop_token& stop) {
          relay(filtered_, found_, stop,
                [this](Filtered& in, Found& out) { find_block(finder_, in, out); });
        }),
        filtering_([this](const std::stop_token& stop) {
          relay(low_passed_, filtered_, stop,
                [this](LowPassed& in, Filtered& out) { filter_block(filter_, in, out); });
        }),
        reading_([this](const std::stop_token& stop) { read(stop); }) {}

  // The next block's crossings into OUT; false after the last. Throws what
  // stopped the reading.
  bool next(Found& out) { return found_.receive(out); }

 private:
  void read(const std::stop_token& stop) {
    try {
      Reads reads(source_.format(), channel_);
      LowPassed item;
      bool stopped = false;
      reads.through(source_, std::numeric_limits<std::uint64_t>::max(),
                    [&](std::span<const float> samples) {
                      filter_front(clicks_, low_pass_, samples, item.samples);
                      item.frames = samples.size();
                      stopped = !low_passed_.send(item, stop);
                      return !stopped;
                    });
      if (stopped) return;
      finish_front(clicks_, low_pass_, item.samples);
      item.frames = 0;
      item.last = true;
      if (!low_passed_.send(item, stop)) return;
      low_passed_.end();
    } catch (...) {
      low_passed_.end(std::current_exception());
    }
  }

  SampleSource& source_;
  unsigned channel_;
  ClickFilter clicks_;
  LowPass low_pass_;
  BandFilter filter_;
  CrossingFinder finder_;
  Handoff<LowPassed> low_passed_;
  Handoff<Filtered> filtered_;
  Handoff<Found> found_;
  // Last: started once the rest is there, stopped and joined before it goes.
  // The reader starts last, so that where a thread is refused none has read
  // the source yet.
  std::jthread finding_, filtering_, reading_;
};

// The low-pass, the band filter and the finder on one thread, for a reading
// begun at frame ORIGIN of the recording (a band filter block's start), the
// blocks pushed those the threads above get: once its filters have settled
// and its finder's side agrees with that of a reading from the recording's
// start, each block's crossings and samples are that reading's.
class Finding {
 public:
  Finding(std::uint32_t rate, LowPass::Shape low_pass)
      : clicks_(rate), low_pass_(rate, low_pass), filter_(rate, low_pass), finder_(rate, low_pass) {}
  // A reading anew, from frame ORIGIN, in the storage the last one grew.
  void restart(std::int64_t origin) {
    clicks_.restart(static_cast<std::uint64_t>(origin));
    low_pass_.restart();
    filter_.restart();
    finder_.restart();
    low_passed_.last = false;
    origin_ = origin;
  }
  void push(std::span<const float> samples, Found& out) {
    filter_front(clicks_, low_pass_, samples, low_passed_.samples);
    low_passed_.frames = samples.size();
    step(out);
  }
  void finish(Found& out) {
    finish_front(clicks_, low_pass_, low_passed_.samples);
    low_passed_.frames = 0;
    low_passed_.last = true;
    step(out);
  }
  CrossingFinder::Side side() const { return finder_.side(); }

 private:
  void step(Found& out) {
    filter_block(filter_, low_passed_, filtered_);
    find_block(finder_, filtered_, out, origin_);
  }

  ClickFilter clicks_;
  LowPass low_pass_;
  BandFilter filter_;
  CrossingFinder finder_;
  std::int64_t origin_ = 0;
  LowPassed low_passed_;
  Filtered filtered_;
};

// The frames of a segment: whole reads, at least one.
std::uint64_t segment_frames(const SourceFormat& format, const Segments& plan) {
  return std::max<std::size_t>(plan.reads, 1) * read_frames(format);
}

// A file cut into segments of whole reads, each read by a reader of its
// own and its crossings found on one of a few threads, while the caller's
// decodes them in order: the samples of a block stay on the core that
// filters them, where between the threads above they pass from core to
// core. A segment's reading begins early, for its filters to settle before
// it (their reach is a few hundred samples). Where its finder's side then
// differs from that at the end of the segment before, which takes a
// warm-up with no signal in it, the caller reads the rest of the
// recording itself, after that segment read once more as it was.
class SegmentsAhead {
 public:
  SegmentsAhead(SampleSource& source, unsigned channel, LowPass::Shape low_pass,
                const Segments& plan, unsigned workers)
      : source_(source),
        channel_(channel),
        low_pass_(low_pass),
        segment_frames_(segment_frames(source.format(), plan)),
        segments_((source.frames() + segment_frames_ - 1) / segment_frames_),
        warm_up_(static_cast<std::uint64_t>(plan.warm_up_seconds * source.format().rate)),
        block_(BandFilter::block_at(source.format().rate)),
        slots_(workers + 1) {
    for (unsigned i = 0; i < workers; ++i) {
      try {
        workers_.emplace_back([this](const std::stop_token& stop) { work(stop); });
      } catch (const std::system_error&) {
        // A limit on processes: as many as it lets start, at least one.
        if (workers_.empty()) throw;
        break;
      }
    }
  }

  // All of the recording's crossings into READINGS; what the reader that
  // reached its end says of it.
  HeaderCheck read_into(Readings& readings);

 private:
  struct Slot {
    std::uint64_t segment = 0;
    bool done = false;
    bool begun = false;  // the recording reached its start
    std::vector<Found> blocks;
    std::size_t count = 0;  // blocks filled
    Found warm_up;
    CrossingFinder::Side start, end;  // its finder's, where the segment begins and ends
    bool ended = false;               // the recording ended in it
    HeaderCheck header;               // of its reader, where it ended
    std::exception_ptr error;         // what stopped its reading
    Found& next() {
      if (count == blocks.size()) blocks.emplace_back();
      return blocks[count++];
    }
  };

  void work(const std::stop_token& stop);
  // The first frame read for segment S.
  std::uint64_t first_read(std::uint64_t s) const {
    const std::uint64_t start = s * segment_frames_;
    return start > warm_up_ ? (start - warm_up_) / block_ * block_ : 0;
  }
  void scan(Slot& slot, Finding& finding, Reads& reads, const std::stop_token& stop);
  HeaderCheck rest(std::uint64_t segment, Readings& readings);

  SampleSource& source_;
  unsigned channel_;
  LowPass::Shape low_pass_;
  std::uint64_t segment_frames_, segments_;  // the last one runs on to the end
  std::uint64_t warm_up_;                    // frames read ahead of a segment
  std::size_t block_;                        // the band filter's
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Slot> slots_;               // segment S in slot S % size, once S - size is decoded
  std::uint64_t next_ = 0, decoded_ = 0;  // segments
  // Last: started once the rest is there, stopped and joined before it goes.
  std::vector<std::jthread> workers_;
};

void SegmentsAhead::work(const std::stop_token& stop) {
  Reads reads(source_.format(), channel_);
  Finding finding(source_.format().rate, low_pass_);
  while (true) {
    Slot* slot = nullptr;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(
              lock, stop,
              [this] { return next_ == segments_ || next_ < decoded_ + slots_.size(); }) ||
          next_ == segments_)
        return;
      slot = &slots_[next_ % slots_.size()];
      slot->segment = next_++;
      slot->done = false;
    }
    scan(*slot, finding, reads, stop);
    {
      std::lock_guard lock(mutex_);
      slot->done = true;
    }
    changed_.notify_all();
  }
}

void SegmentsAhead::scan(Slot& slot, Finding& finding, Reads& reads, const std::stop_token& stop) {
  slot.begun = slot.ended = false;
  slot.count = 0;
  slot.header = {};
  slot.error = nullptr;
  try {
    const std::uint64_t start = slot.segment * segment_frames_, from = first_read(slot.segment);
    const std::unique_ptr<SampleSource> reader = source_.reader_at(from);
    if (!reader) return;
    finding.restart(static_cast<std::int64_t>(from));
    const auto warm_up = [&](std::span<const float> samples) {
      finding.push(samples, slot.warm_up);
      return true;
    };
    if (reads.through(*reader, start - from, warm_up, stop) < start - from) return;
    slot.begun = true;
    slot.start = finding.side();
    const auto into_slot = [&](std::span<const float> samples) {
      finding.push(samples, slot.next());
      return true;
    };
    const bool last = slot.segment + 1 == segments_;
    const std::uint64_t limit = last ? std::numeric_limits<std::uint64_t>::max() : segment_frames_;
    bool ended = reads.through(*reader, limit, into_slot, stop) < limit;
    if (stop.stop_requested()) return;
    if (!ended) {
      // Whether the recording goes on after it.
      std::vector<float> frame(reader->format().channels);
      ended = reader->read(frame) == 0;
    }
    slot.end = finding.side();
    if (ended) {
      finding.finish(slot.next());
      slot.ended = true;
      slot.header = reader->header_check();
    }
  } catch (...) {
    slot.error = std::current_exception();
  }
}

HeaderCheck SegmentsAhead::read_into(Readings& readings) {
  CrossingFinder::Side before;  // at the end of the segment before
  for (std::uint64_t segment = 0;; ++segment) {
    Slot& slot = slots_[segment % slots_.size()];
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return slot.done && slot.segment == segment; });
    }
    // A segment whose reader could not be had (descriptors run out) is read
    // on this thread, as one whose finder disagrees.
    if (!slot.begun || (segment > 0 && !(slot.start == before))) return rest(segment, readings);
    for (std::size_t i = 0; i < slot.count; ++i)
      readings.push_found(slot.blocks[i].view(), slot.blocks[i].frames);
    if (slot.error) std::rethrow_exception(slot.error);
    if (slot.ended) return slot.header;
    before = slot.end;
    {
      std::lock_guard lock(mutex_);
      decoded_ = segment + 1;
    }
    changed_.notify_all();
  }
}

// The recording from segment SEGMENT on, on this thread alone, through the
// source itself, which none of the segments' readers has moved: the
// segment before (if any) read again as it was, to the finder's side at its
// end, and the rest on from there.
HeaderCheck SegmentsAhead::rest(std::uint64_t segment, Readings& readings) {
  for (std::jthread& worker : workers_) {
    worker.request_stop();
    worker.join();
  }
  const std::uint64_t from = segment > 0 ? first_read(segment - 1) : 0,
                      start = segment * segment_frames_;
  Reads reads(source_.format(), channel_);
  Finding finding(source_.format().rate, low_pass_);
  finding.restart(static_cast<std::int64_t>(from));
  Found found;
  const auto replay = [&](std::span<const float> samples) {
    finding.push(samples, found);
    return true;
  };
  const auto push = [&](std::span<const float> samples) {
    replay(samples);
    readings.push_found(found.view(), found.frames);
    return true;
  };
  if (reads.through(source_, from, [](std::span<const float>) { return true; }) == from &&
      reads.through(source_, start - from, replay) == start - from)
    reads.through(source_, std::numeric_limits<std::uint64_t>::max(), push);
  finding.finish(found);
  readings.push_found(found.view(), found.frames);
  return source_.header_check();
}

// Segments found at once, each on a thread of its own, besides the
// caller's: the decoding is the longest part of a scan, which four keep
// ahead of (three fell behind it now and then); more only hold more blocks.
constexpr unsigned kMaxSegmentWorkers = 4;

unsigned segment_workers(const Segments& plan) {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min({cores - 1, kMaxSegmentWorkers, std::max(plan.workers, 1u)}) : 0;
}

HeaderCheck read_into(SampleSource& source, Readings& readings, unsigned channel,
                      const Segments& plan) {
  const SourceFormat& format = source.format();
  // A pipe may keep a read waiting for as long as it likes: where the
  // caller stops early, a thread blocked in it would keep the program
  // from ending.
  if (source.rereadable() && std::thread::hardware_concurrency() > 1) {
    const bool cut =
        source.frames() > segment_frames(format, plan) && source.reader_at(0) != nullptr;
    std::optional<SegmentsAhead> segments;
    std::optional<CrossingsAhead> ahead;
    try {
      if (cut)
        segments.emplace(source, channel, readings.low_pass(), plan, segment_workers(plan));
      else
        ahead.emplace(source, channel, readings.low_pass());
    } catch (const std::system_error&) {
      // A limit on processes refused the threads before any read the
      // source: it is read on this one.
    }
    if (segments) return segments->read_into(readings);
    if (ahead) {
      Found found;
      while (ahead->next(found))
        readings.push_found(found.view(), found.frames);
      return source.header_check();
    }
  }
  std::vector<float> frames(std::max<std::size_t>(kReadSamples, format.channels));
  while (std::size_t n = source.read(frames))
    readings.push(std::span(frames.data(), n * format.channels));
  return source.header_check();
}

}  // namespace

ScanResult scan_samples(SampleSource& source, const ScanOptions& options_in, const Segments& plan) {
  ScanOptions options = options_in;
  options.second_reading = options_in.second_reading && source.rereadable();
  Readings readings(source.format(), options);
  // What the container said of the recording's end, the first time through.
  const HeaderCheck header = read_into(source, readings, options_in.channel, plan);
  if (readings.again()) {
    // A codec libsndfile cannot seek in (G721, GSM 6.10) is read again by
    // a reader of its own, from its start.
    std::unique_ptr<SampleSource> again;
    if (source.rewind())
      read_into(source, readings, options_in.channel, plan);
    else if ((again = source.reader_at(0)))
      read_into(*again, readings, options_in.channel, plan);
  }
  ScanResult result = readings.finish();
  result.header = header;
  return result;
}

std::vector<ChannelReading> scan_channels(
    SampleSource& source, const std::function<std::unique_ptr<SampleSource>()>& again,
    const ScanOptions& options_in) {
  const SourceFormat format = source.format();
  ScanOptions options = options_in;
  options.on_file = {};
  if (options.detail == FileDetail::kReport) options.detail = FileDetail::kData;
  // Segments of as many frames as a recording of one channel has: a read
  // of all channels holds fewer frames, and twice the segments of half the
  // length made a channel of a stereo file a quarter slower to read than a
  // mono file, the warm-ups and the handing over between the threads twice
  // as many. Two channels are read at once (below), each with half the
  // threads a mono reading has: as many threads in all, and the memory of
  // one reading's segments, within the bound a mono reading keeps.
  Segments plan;
  plan.reads *= std::min(format.channels, kChannelsRead);
  plan.workers = 2;
  const auto read = [&](ChannelReading& reading, SampleSource& from) {
    ScanOptions one = options;
    one.channel = reading.mix.empty() ? reading.channel : 0;
    if (one.histogram != nullptr) one.histogram = &reading.histogram;
    reading.result = scan_samples(from, one, reading.mix.empty() ? plan : Segments{});
    reading.result.format = format;
  };
  const auto read_again = [&](ChannelReading& reading) {
    const std::unique_ptr<SampleSource> next = again();
    read(reading, *next);
  };
  std::vector<ChannelReading> channels(std::min(format.channels, kChannelsRead));
  for (unsigned c = 0; c < channels.size(); ++c)
    channels[c].channel = c;
  // Two channels at a time, the second on a thread of its own: one after
  // the other, each reading's threads filling and draining in turn, a
  // stereo file took 2.2 times as long as a mono one; at once, about 1.1.
  // Where no thread can be had, one after the other.
  for (std::size_t c = 0; c < channels.size(); c += 2) {
    std::exception_ptr failed;
    std::optional<std::jthread> beside;
    if (c + 1 < channels.size()) {
      try {
        beside.emplace([&, c] {
          try {
            read_again(channels[c + 1]);
          } catch (...) {
            failed = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        // A limit on processes: read after this one, below.
      }
    }
    if (c == 0)
      read(channels[c], source);
    else
      read_again(channels[c]);
    if (beside) {
      beside->join();
      if (failed) std::rethrow_exception(failed);
    } else if (c + 1 < channels.size()) {
      read_again(channels[c + 1]);
    }
  }
  keep_carrying(channels);
  if (std::optional<ChannelSigns> signs = mix_wanted(channels, format.channels)) {
    ChannelReading mix{0, std::move(*signs), {}, {}};
    MixedSamples mixed(again(), mix.mix);
    read(mix, mixed);
    if (!mix.result.files.empty()) channels.push_back(std::move(mix));
  }
  return channels;
}

ScanResult follow_channels(SampleSource& source, const ScanOptions& options,
                           std::function<void(unsigned)> on_follow) {
  const SourceFormat& format = source.format();
  ChannelFollower follower(format, options, std::move(on_follow));
  std::vector<float> frames(std::max<std::size_t>(kReadSamples, format.channels));
  while (std::size_t n = source.read(frames))
    follower.push(std::span(frames.data(), n * format.channels));
  ScanResult result = follower.finish();
  result.header = source.header_check();
  return result;
}

}  // namespace tapescan
