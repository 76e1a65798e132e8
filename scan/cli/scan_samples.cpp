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
#include "scan/dsp/crossing_finder.h"

namespace {

// Items waiting between two threads, a read's worth (256 KB of samples)
// in each: as fast as four, in less memory. Blocks of a quarter the size
// made the scan a third slower, the threads waiting on each other so much
// more often.
constexpr std::size_t ITEMS_AHEAD = 2;

// Items handed from one thread to the next, each item's storage going back
// for the sender to reuse. The sender ends the stream, with the error that
// stopped it or without.
template <class Item>
class Handoff {
 public:
  // ITEM to the receiver once there is room, and a spare one back into it;
  // false when STOP came first.
  bool SEND(Item& ITEM, const std::stop_token& STOP) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, STOP, [this] { return ready_.size() < ITEMS_AHEAD; })) return false;
    ready_.push_back(std::move(ITEM));
    ITEM = {};
    if (!spare_.empty()) {
      ITEM = std::move(spare_.back());
      spare_.pop_back();
    }
    changed_.notify_all();
    return true;
  }

  void END(std::exception_ptr ERROR = nullptr) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    error_ = ERROR;
    changed_.notify_all();
  }

  // The next item into ITEM, whose storage goes back; false after the last
  // or when STOP came first. Throws what the sender ended with.
  bool RECEIVE(Item& ITEM, const std::stop_token& STOP = {}) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, STOP, [this] { return !ready_.empty() || ended_; })) return false;
    if (ready_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return false;
    }
    spare_.push_back(std::move(ITEM));
    ITEM = std::move(ready_.front());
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
void RELAY(Handoff<In>& IN, Handoff<Out>& OUT, const std::stop_token& STOP, Make&& MAKE) {
  try {
    In in;
    Out out;
    while (IN.RECEIVE(in, STOP)) {
      MAKE(in, out);
      if (!OUT.SEND(out, STOP)) return;
    }
    OUT.END();
  } catch (...) {
    OUT.END(std::current_exception());
  }
}

// A block of the channel through the low-pass.
struct LowPassed {
  std::vector<float> SAMPLES;
  std::uint64_t FRAMES = 0;  // frames of the recording in the block
  bool LAST = false;         // after the low-pass's FINISH
};

// The block band-filtered, with the output before it that its crossings
// look back on.
struct Filtered {
  std::int64_t BASE = 0;             // the recording's index of OUTPUT[0]
  std::vector<float> OUTPUT, PEAKS;  // what the filter's TAKE gave
  std::uint64_t FRAMES = 0;
  bool LAST = false;
};

// The crossings of a block, with the samples they lie in: the block's own
// storage, handed on.
struct Found {
  std::int64_t BASE = 0, END = 0;
  std::vector<float> SAMPLES;
  std::vector<Crossing> CROSSINGS;
  std::uint64_t FRAMES = 0;
  Crossings VIEW() const { return {BASE, SAMPLES, CROSSINGS, END}; }
};

// The band filter's step on a block: what it made, with the output before
// it that the block's crossings look back on.
void FILTER_BLOCK(BandFilter& FILTER, const LowPassed& IN, Filtered& OUT) {
  if (IN.LAST) {
    FILTER.FINISH_LOW_PASSED(IN.SAMPLES);
    OUT.BASE = FILTER.TAKE(OUT.OUTPUT, OUT.PEAKS, std::numeric_limits<std::int64_t>::max());
  } else {
    FILTER.PUSH_LOW_PASSED(IN.SAMPLES);
    OUT.BASE = FILTER.TAKE(OUT.OUTPUT, OUT.PEAKS,
                           CrossingFinder::KEEPS_FROM(FILTER.WINDOW(), FILTER.BLOCK()));
  }
  OUT.FRAMES = IN.FRAMES;
  OUT.LAST = IN.LAST;
}

// The finder's step: the block's crossings, for a finder whose recording
// began at frame ORIGIN of the whole.
void FIND_BLOCK(CrossingFinder& FINDER, Filtered& IN, Found& OUT, std::int64_t ORIGIN = 0) {
  FINDER.ADOPT({IN.BASE, IN.OUTPUT, IN.PEAKS}, IN.LAST);
  const Crossings found = FINDER.FOUND();
  OUT.BASE = found.BASE + ORIGIN;
  OUT.END = found.END + ORIGIN;
  OUT.CROSSINGS.assign(found.FOUND.begin(), found.FOUND.end());
  OUT.FRAMES = IN.FRAMES;
  // The samples go on with their crossings, and the storage that came
  // back with OUT goes back to the filter.
  std::swap(OUT.SAMPLES, IN.OUTPUT);
}

// Frames a read asks for: READ_SAMPLES samples of all channels.
std::size_t READ_FRAMES(const SourceFormat& FORMAT) {
  return std::max<std::size_t>(READ_SAMPLES, FORMAT.CHANNELS) / FORMAT.CHANNELS;
}

// The frames a read asks for, and the channel picked from them: a
// thread's, for all it reads.
struct Reads {
  Reads(const SourceFormat& FORMAT, unsigned CHANNEL)
      : CHANNELS(FORMAT.CHANNELS),
        FRAMES(READ_FRAMES(FORMAT) * CHANNELS),
        PICKER(CHANNELS, CHANNEL) {}
  unsigned CHANNELS;
  std::vector<float> FRAMES;
  ChannelPicker PICKER;
  // Up to LIMIT frames of READER, the channel in the blocks a reading from
  // the recording's start has there, each to EACH, which returns false to
  // stop. The frames read: fewer where the recording ended (a read gave
  // none, as it does to the reading from the start), or EACH or STOP
  // stopped it.
  template <class Each>
  std::uint64_t THROUGH(SampleSource& READER, std::uint64_t LIMIT, Each&& EACH,
                        const std::stop_token& STOP = {}) {
    std::uint64_t read = 0;
    bool go_on = true;
    while (go_on && read < LIMIT && !STOP.stop_requested()) {
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(FRAMES.size() / CHANNELS, LIMIT - read));
      const std::size_t n = READER.READ(std::span(FRAMES).first(want * CHANNELS));
      PICKER.EACH(std::span(FRAMES.data(), n * CHANNELS), [&](std::span<const float> SAMPLES) {
        go_on = EACH(SAMPLES);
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
  CrossingsAhead(SampleSource& SOURCE, unsigned CHANNEL, LowPass::Shape LOW_PASS)
      : source_(SOURCE),
        channel_(CHANNEL),
        low_pass_(SOURCE.FORMAT().RATE, LOW_PASS),
        filter_(SOURCE.FORMAT().RATE, LOW_PASS),
        finder_(SOURCE.FORMAT().RATE, LOW_PASS),
        finding_([this](const std::stop_token& STOP) {
          RELAY(filtered_, found_, STOP,
                [this](Filtered& IN, Found& OUT) { FIND_BLOCK(finder_, IN, OUT); });
        }),
        filtering_([this](const std::stop_token& STOP) {
          RELAY(low_passed_, filtered_, STOP,
                [this](LowPassed& IN, Filtered& OUT) { FILTER_BLOCK(filter_, IN, OUT); });
        }),
        reading_([this](const std::stop_token& STOP) { READ(STOP); }) {}

  // The next block's crossings into OUT; false after the last. Throws what
  // stopped the reading.
  bool NEXT(Found& OUT) { return found_.RECEIVE(OUT); }

 private:
  void READ(const std::stop_token& STOP) {
    try {
      Reads reads(source_.FORMAT(), channel_);
      LowPassed item;
      bool stopped = false;
      reads.THROUGH(source_, std::numeric_limits<std::uint64_t>::max(),
                    [&](std::span<const float> SAMPLES) {
                      low_pass_.PUSH(SAMPLES, item.SAMPLES);
                      item.FRAMES = SAMPLES.size();
                      stopped = !low_passed_.SEND(item, STOP);
                      return !stopped;
                    });
      if (stopped) return;
      low_pass_.FINISH(item.SAMPLES);
      item.FRAMES = 0;
      item.LAST = true;
      if (!low_passed_.SEND(item, STOP)) return;
      low_passed_.END();
    } catch (...) {
      low_passed_.END(std::current_exception());
    }
  }

  SampleSource& source_;
  unsigned channel_;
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
  Finding(std::uint32_t RATE, LowPass::Shape LOW_PASS)
      : low_pass_(RATE, LOW_PASS), filter_(RATE, LOW_PASS), finder_(RATE, LOW_PASS) {}
  // A reading anew, from frame ORIGIN, in the storage the last one grew.
  void RESTART(std::int64_t ORIGIN) {
    low_pass_.RESTART();
    filter_.RESTART();
    finder_.RESTART();
    low_passed_.LAST = false;
    origin_ = ORIGIN;
  }
  void PUSH(std::span<const float> SAMPLES, Found& OUT) {
    low_pass_.PUSH(SAMPLES, low_passed_.SAMPLES);
    low_passed_.FRAMES = SAMPLES.size();
    STEP(OUT);
  }
  void FINISH(Found& OUT) {
    low_pass_.FINISH(low_passed_.SAMPLES);
    low_passed_.FRAMES = 0;
    low_passed_.LAST = true;
    STEP(OUT);
  }
  CrossingFinder::Side SIDE() const { return finder_.SIDE(); }

 private:
  void STEP(Found& OUT) {
    FILTER_BLOCK(filter_, low_passed_, filtered_);
    FIND_BLOCK(finder_, filtered_, OUT, origin_);
  }

  LowPass low_pass_;
  BandFilter filter_;
  CrossingFinder finder_;
  std::int64_t origin_ = 0;
  LowPassed low_passed_;
  Filtered filtered_;
};

// The frames of a segment: whole reads, at least one.
std::uint64_t SEGMENT_FRAMES(const SourceFormat& FORMAT, const Segments& PLAN) {
  return std::max<std::size_t>(PLAN.READS, 1) * READ_FRAMES(FORMAT);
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
  SegmentsAhead(SampleSource& SOURCE, unsigned CHANNEL, LowPass::Shape LOW_PASS,
                const Segments& PLAN, unsigned WORKERS)
      : source_(SOURCE),
        channel_(CHANNEL),
        low_pass_(LOW_PASS),
        segment_frames_(SEGMENT_FRAMES(SOURCE.FORMAT(), PLAN)),
        segments_((SOURCE.FRAMES() + segment_frames_ - 1) / segment_frames_),
        warm_up_(static_cast<std::uint64_t>(PLAN.WARM_UP_SECONDS * SOURCE.FORMAT().RATE)),
        block_(BandFilter::BLOCK_AT(SOURCE.FORMAT().RATE)),
        slots_(WORKERS + 1) {
    for (unsigned i = 0; i < WORKERS; ++i) {
      try {
        workers_.emplace_back([this](const std::stop_token& STOP) { WORK(STOP); });
      } catch (const std::system_error&) {
        // A limit on processes: as many as it lets start, at least one.
        if (workers_.empty()) throw;
        break;
      }
    }
  }

  // All of the recording's crossings into READINGS; what the reader that
  // reached its end says of it.
  HeaderCheck READ_INTO(Readings& READINGS);

 private:
  struct Slot {
    std::uint64_t SEGMENT = 0;
    bool DONE = false;
    bool BEGUN = false;  // the recording reached its start
    std::vector<Found> BLOCKS;
    std::size_t COUNT = 0;  // blocks filled
    Found WARM_UP;
    CrossingFinder::Side START, END;  // its finder's, where the segment begins and ends
    bool ENDED = false;               // the recording ended in it
    HeaderCheck HEADER;               // of its reader, where it ended
    std::exception_ptr ERROR;         // what stopped its reading
    Found& NEXT() {
      if (COUNT == BLOCKS.size()) BLOCKS.emplace_back();
      return BLOCKS[COUNT++];
    }
  };

  void WORK(const std::stop_token& STOP);
  // The first frame read for segment S.
  std::uint64_t FROM(std::uint64_t S) const {
    const std::uint64_t start = S * segment_frames_;
    return start > warm_up_ ? (start - warm_up_) / block_ * block_ : 0;
  }
  void SCAN(Slot& SLOT, Finding& FINDING, Reads& READS, const std::stop_token& STOP);
  HeaderCheck REST(std::uint64_t SEGMENT, Readings& READINGS);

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

void SegmentsAhead::WORK(const std::stop_token& STOP) {
  Reads reads(source_.FORMAT(), channel_);
  Finding finding(source_.FORMAT().RATE, low_pass_);
  while (true) {
    Slot* slot = nullptr;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(
              lock, STOP,
              [this] { return next_ == segments_ || next_ < decoded_ + slots_.size(); }) ||
          next_ == segments_)
        return;
      slot = &slots_[next_ % slots_.size()];
      slot->SEGMENT = next_++;
      slot->DONE = false;
    }
    SCAN(*slot, finding, reads, STOP);
    {
      std::lock_guard lock(mutex_);
      slot->DONE = true;
    }
    changed_.notify_all();
  }
}

void SegmentsAhead::SCAN(Slot& SLOT, Finding& FINDING, Reads& READS, const std::stop_token& STOP) {
  SLOT.BEGUN = SLOT.ENDED = false;
  SLOT.COUNT = 0;
  SLOT.HEADER = {};
  SLOT.ERROR = nullptr;
  try {
    const std::uint64_t start = SLOT.SEGMENT * segment_frames_, from = FROM(SLOT.SEGMENT);
    const std::unique_ptr<SampleSource> reader = source_.READER_AT(from);
    if (!reader) return;
    FINDING.RESTART(static_cast<std::int64_t>(from));
    const auto warm_up = [&](std::span<const float> SAMPLES) {
      FINDING.PUSH(SAMPLES, SLOT.WARM_UP);
      return true;
    };
    if (READS.THROUGH(*reader, start - from, warm_up, STOP) < start - from) return;
    SLOT.BEGUN = true;
    SLOT.START = FINDING.SIDE();
    const auto into_slot = [&](std::span<const float> SAMPLES) {
      FINDING.PUSH(SAMPLES, SLOT.NEXT());
      return true;
    };
    const bool last = SLOT.SEGMENT + 1 == segments_;
    const std::uint64_t limit = last ? std::numeric_limits<std::uint64_t>::max() : segment_frames_;
    bool ended = READS.THROUGH(*reader, limit, into_slot, STOP) < limit;
    if (STOP.stop_requested()) return;
    if (!ended) {
      // Whether the recording goes on after it.
      std::vector<float> frame(reader->FORMAT().CHANNELS);
      ended = reader->READ(frame) == 0;
    }
    SLOT.END = FINDING.SIDE();
    if (ended) {
      FINDING.FINISH(SLOT.NEXT());
      SLOT.ENDED = true;
      SLOT.HEADER = reader->HEADER_CHECK();
    }
  } catch (...) {
    SLOT.ERROR = std::current_exception();
  }
}

HeaderCheck SegmentsAhead::READ_INTO(Readings& READINGS) {
  CrossingFinder::Side before;  // at the end of the segment before
  for (std::uint64_t segment = 0;; ++segment) {
    Slot& slot = slots_[segment % slots_.size()];
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return slot.DONE && slot.SEGMENT == segment; });
    }
    // A segment whose reader could not be had (descriptors run out) is read
    // on this thread, as one whose finder disagrees.
    if (!slot.BEGUN || (segment > 0 && !(slot.START == before))) return REST(segment, READINGS);
    for (std::size_t i = 0; i < slot.COUNT; ++i)
      READINGS.PUSH_FOUND(slot.BLOCKS[i].VIEW(), slot.BLOCKS[i].FRAMES);
    if (slot.ERROR) std::rethrow_exception(slot.ERROR);
    if (slot.ENDED) return slot.HEADER;
    before = slot.END;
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
HeaderCheck SegmentsAhead::REST(std::uint64_t SEGMENT, Readings& READINGS) {
  for (std::jthread& worker : workers_) {
    worker.request_stop();
    worker.join();
  }
  const std::uint64_t from = SEGMENT > 0 ? FROM(SEGMENT - 1) : 0, start = SEGMENT * segment_frames_;
  Reads reads(source_.FORMAT(), channel_);
  Finding finding(source_.FORMAT().RATE, low_pass_);
  finding.RESTART(static_cast<std::int64_t>(from));
  Found found;
  const auto replay = [&](std::span<const float> SAMPLES) {
    finding.PUSH(SAMPLES, found);
    return true;
  };
  const auto push = [&](std::span<const float> SAMPLES) {
    replay(SAMPLES);
    READINGS.PUSH_FOUND(found.VIEW(), found.FRAMES);
    return true;
  };
  if (reads.THROUGH(source_, from, [](std::span<const float>) { return true; }) == from &&
      reads.THROUGH(source_, start - from, replay) == start - from)
    reads.THROUGH(source_, std::numeric_limits<std::uint64_t>::max(), push);
  finding.FINISH(found);
  READINGS.PUSH_FOUND(found.VIEW(), found.FRAMES);
  return source_.HEADER_CHECK();
}

// Segments found at once, each on a thread of its own, besides the
// caller's: the decoding is the longest part of a scan, which four keep
// ahead of (three fell behind it now and then); more only hold more blocks.
constexpr unsigned MAX_SEGMENT_WORKERS = 4;

unsigned SEGMENT_WORKERS() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min(cores - 1, MAX_SEGMENT_WORKERS) : 0;
}

HeaderCheck READ_INTO(SampleSource& SOURCE, Readings& READINGS, unsigned CHANNEL,
                      const Segments& PLAN) {
  const SourceFormat& format = SOURCE.FORMAT();
  // A pipe may keep a read waiting for as long as it likes: where the
  // caller stops early, a thread blocked in it would keep the program
  // from ending.
  if (SOURCE.REREADABLE() && std::thread::hardware_concurrency() > 1) {
    const bool cut =
        SOURCE.FRAMES() > SEGMENT_FRAMES(format, PLAN) && SOURCE.READER_AT(0) != nullptr;
    std::optional<SegmentsAhead> segments;
    std::optional<CrossingsAhead> ahead;
    try {
      if (cut)
        segments.emplace(SOURCE, CHANNEL, READINGS.LOW_PASS(), PLAN, SEGMENT_WORKERS());
      else
        ahead.emplace(SOURCE, CHANNEL, READINGS.LOW_PASS());
    } catch (const std::system_error&) {
      // A limit on processes refused the threads before any read the
      // source: it is read on this one.
    }
    if (segments) return segments->READ_INTO(READINGS);
    if (ahead) {
      Found found;
      while (ahead->NEXT(found))
        READINGS.PUSH_FOUND(found.VIEW(), found.FRAMES);
      return SOURCE.HEADER_CHECK();
    }
  }
  std::vector<float> frames(std::max<std::size_t>(READ_SAMPLES, format.CHANNELS));
  while (std::size_t n = SOURCE.READ(frames))
    READINGS.PUSH(std::span(frames.data(), n * format.CHANNELS));
  return SOURCE.HEADER_CHECK();
}

}  // namespace

ScanResult SCAN_SAMPLES(SampleSource& SOURCE, const ScanOptions& OPTIONS, const Segments& PLAN) {
  ScanOptions options = OPTIONS;
  options.SECOND_READING = OPTIONS.SECOND_READING && SOURCE.REREADABLE();
  Readings readings(SOURCE.FORMAT(), options);
  // What the container said of the recording's end, the first time through.
  const HeaderCheck header = READ_INTO(SOURCE, readings, OPTIONS.CHANNEL, PLAN);
  if (readings.AGAIN()) {
    // A codec libsndfile cannot seek in (G721, GSM 6.10) is read again by
    // a reader of its own, from its start.
    std::unique_ptr<SampleSource> again;
    if (SOURCE.REWIND())
      READ_INTO(SOURCE, readings, OPTIONS.CHANNEL, PLAN);
    else if ((again = SOURCE.READER_AT(0)))
      READ_INTO(*again, readings, OPTIONS.CHANNEL, PLAN);
  }
  ScanResult result = readings.FINISH();
  result.HEADER = header;
  return result;
}
