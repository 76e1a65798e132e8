#include "scan/scan_samples.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "scan/band_filter.h"
#include "scan/crossing_finder.h"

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
        reading_([this](const std::stop_token& STOP) { READ(STOP); }),
        filtering_([this](const std::stop_token& STOP) {
          RELAY(low_passed_, filtered_, STOP,
                [this](LowPassed& IN, Filtered& OUT) { FILTER(IN, OUT); });
        }),
        finding_([this](const std::stop_token& STOP) {
          RELAY(filtered_, found_, STOP, [this](Filtered& IN, Found& OUT) { FIND(IN, OUT); });
        }) {}

  // The next block's crossings into OUT; false after the last. Throws what
  // stopped the reading.
  bool NEXT(Found& OUT) { return found_.RECEIVE(OUT); }

 private:
  void READ(const std::stop_token& STOP) {
    try {
      const unsigned channels = source_.FORMAT().CHANNELS;
      ChannelPicker picker(channels, channel_);
      std::vector<float> frames(std::max<std::size_t>(READ_SAMPLES, channels));
      LowPassed item;
      bool stopped = false;
      while (std::size_t n = source_.READ(frames)) {
        picker.EACH(std::span(frames.data(), n * channels), [&](std::span<const float> SAMPLES) {
          low_pass_.PUSH(SAMPLES, item.SAMPLES);
          item.FRAMES = SAMPLES.size();
          stopped = !low_passed_.SEND(item, STOP);
          return !stopped;
        });
        if (stopped) return;
      }
      low_pass_.FINISH(item.SAMPLES);
      item.FRAMES = 0;
      item.LAST = true;
      if (!low_passed_.SEND(item, STOP)) return;
      low_passed_.END();
    } catch (...) {
      low_passed_.END(std::current_exception());
    }
  }

  void FILTER(const LowPassed& IN, Filtered& OUT) {
    if (IN.LAST) {
      filter_.FINISH_LOW_PASSED(IN.SAMPLES);
      OUT.BASE = filter_.TAKE(OUT.OUTPUT, OUT.PEAKS, std::numeric_limits<std::int64_t>::max());
    } else {
      filter_.PUSH_LOW_PASSED(IN.SAMPLES);
      OUT.BASE = filter_.TAKE(OUT.OUTPUT, OUT.PEAKS,
                              CrossingFinder::KEEPS_FROM(filter_.WINDOW(), filter_.BLOCK()));
    }
    OUT.FRAMES = IN.FRAMES;
    OUT.LAST = IN.LAST;
  }

  void FIND(Filtered& IN, Found& OUT) {
    finder_.ADOPT({IN.BASE, IN.OUTPUT, IN.PEAKS}, IN.LAST);
    const Crossings found = finder_.FOUND();
    OUT.BASE = found.BASE;
    OUT.END = found.END;
    OUT.CROSSINGS.assign(found.FOUND.begin(), found.FOUND.end());
    OUT.FRAMES = IN.FRAMES;
    // The samples go on with their crossings, and the storage that came
    // back from the caller goes back to the filter.
    std::swap(OUT.SAMPLES, IN.OUTPUT);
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
  std::jthread reading_, filtering_, finding_;
};

void READ_INTO(SampleSource& SOURCE, Readings& READINGS, unsigned CHANNEL) {
  const SourceFormat& format = SOURCE.FORMAT();
  // A pipe may keep a read waiting for as long as it likes: where the
  // caller stops early, a thread blocked in it would keep the program
  // from ending.
  if (SOURCE.REREADABLE() && std::thread::hardware_concurrency() > 1) {
    std::optional<CrossingsAhead> ahead;
    try {
      ahead.emplace(SOURCE, CHANNEL, READINGS.LOW_PASS());
    } catch (const std::system_error&) {
      // A process limit refused a thread: the recording is read on this
      // one, from its start again, since a thread that did start may have
      // read some of it.
      if (!SOURCE.REWIND())
        throw InputError("no thread could be started, nor the recording read again");
    }
    if (ahead) {
      Found found;
      while (ahead->NEXT(found))
        READINGS.PUSH_FOUND(found.VIEW(), found.FRAMES);
      return;
    }
  }
  std::vector<float> frames(std::max<std::size_t>(READ_SAMPLES, format.CHANNELS));
  while (std::size_t n = SOURCE.READ(frames))
    READINGS.PUSH(std::span(frames.data(), n * format.CHANNELS));
}

}  // namespace

ScanResult SCAN_SAMPLES(SampleSource& SOURCE, const ScanOptions& OPTIONS) {
  ScanOptions options = OPTIONS;
  options.SECOND_READING = OPTIONS.SECOND_READING && SOURCE.REREADABLE();
  Readings readings(SOURCE.FORMAT(), options);
  READ_INTO(SOURCE, readings, OPTIONS.CHANNEL);
  // What the container said of the recording's end, the first time through.
  const HeaderCheck header = SOURCE.HEADER_CHECK();
  if (readings.AGAIN() && SOURCE.REWIND()) READ_INTO(SOURCE, readings, OPTIONS.CHANNEL);
  ScanResult result = readings.FINISH();
  result.HEADER = header;
  return result;
}
